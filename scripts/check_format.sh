#!/usr/bin/env bash
# Checks the tree against its two style files: .clang-format for every C and
# C++ source (clang-format-14, as Debian ships it) and .editorconfig for
# every text file (UTF-8 without a byte-order mark, LF line ends, a final
# newline, no trailing blanks outside Markdown, indents of spaces). Prints
# each file that strays and exits 1; quiet and 0 when the tree passes.
# `clang-format-14 -i FILE` mends the first kind.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
bad=0

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
for f in "${sources[@]}"; do
  if ! "$CLANG_FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "format: $f (clang-format-14 -i $f)"
    bad=1
  fi
done

# Text files; fuzzer seeds and media are bytes.
while IFS= read -r f; do
  [ -s "$f" ] || continue
  if LC_ALL=C grep -q $'\r' "$f"; then echo "editorconfig: $f: CR line ends"; bad=1; fi
  if [ "$(tail -c1 "$f" | od -An -tx1 | tr -d ' ')" != "0a" ]; then
    echo "editorconfig: $f: no final newline"; bad=1
  fi
  if [ "$(head -c3 "$f" | od -An -tx1 | tr -d ' ')" = "efbbbf" ]; then
    echo "editorconfig: $f: byte-order mark"; bad=1
  fi
  case "$f" in
    *.md) ;;
    *) if LC_ALL=C grep -qE '[[:blank:]]+$' "$f"; then echo "editorconfig: $f: trailing blanks"; bad=1; fi ;;
  esac
  case "$f" in
    *.c|*.cpp|*.h|*.cmake|*.in|*CMakeLists.txt|*.sh|*.py|*.md|*.dox)
      if LC_ALL=C grep -qP '^ *\t' "$f"; then echo "editorconfig: $f: tab indent"; bad=1; fi ;;
  esac
done < <(git ls-files | grep -vE '^fuzz/corpus/|\.(png|jpg|svg|mp4|avi|mkv|y4m|gz)$')

exit $bad
