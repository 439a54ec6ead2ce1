#!/usr/bin/env bash
# Runs every shell block (```sh) of the given documents, so that no command a
# reader copies has gone stale. Usage:
#   run_command_blocks.sh SOURCE_ROOT BUILD_TREE SHARED_DATA DOC...
#
# Each block runs in a fresh bash (-e -u -o pipefail) from the source root, as
# a reader would run it, with these stand-ins:
# - build/host (and $PWD/build/host) is this test's own build tree, so a
#   block that configures or builds reuses it instead of building anew;
# - ctest only lists the tests it would run (the suite is already running);
# - HOME is a scratch folder, so an install "into the home folder" stays there;
# - python3 is $OSTREL_PYTHON where that is set: the interpreter the tree's
#   Python module is built for.
# ../shared/data is the shared recordings' folder; a block that needs it is
# skipped, and says so, when the recordings are absent. A block whose first
# line is "# not run by the docs test: REASON" is skipped with its reason.
set -euo pipefail
SRC=$1 BIN=$2 SHARED=$3
shift 3

WORK=$BIN/docs-command-blocks
rm -rf "$WORK"
mkdir -p "$WORK/home" "$WORK/bin"
real_ctest=$(command -v ctest)
printf '#!/bin/sh\nexec "%s" -N "$@"\n' "$real_ctest" >"$WORK/bin/ctest"
chmod +x "$WORK/bin/ctest"
if [ -n "${OSTREL_PYTHON:-}" ]; then
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$OSTREL_PYTHON" >"$WORK/bin/python3"
  chmod +x "$WORK/bin/python3"
fi

ran=0 skipped=0 failed=0
for doc in "$@"; do
  rel=${doc#"$SRC"/}
  # Split the document's ```sh blocks into numbered files, each with the line
  # the block starts on.
  rm -f "$WORK"/block_*
  awk -v dir="$WORK" '
    /^```sh[[:space:]]*$/ { n++; inside = 1; f = sprintf("%s/block_%03d", dir, n); print NR + 1 > (f ".line"); next }
    /^```/ && inside { inside = 0; close(f); next }
    inside { print > f }
  ' "$doc"
  for block in "$WORK"/block_[0-9][0-9][0-9]; do
    [ -e "$block" ] || continue
    line=$(cat "$block.line")
    where="$rel:$line"
    first=$(head -n 1 "$block")
    if [[ $first =~ ^#\ not\ run\ by\ the\ docs\ test:\ (.*)$ ]]; then
      echo "skipped $where: ${BASH_REMATCH[1]}"
      skipped=$((skipped + 1))
      continue
    fi
    if grep -q '\.\./shared/data' "$block" && [ ! -d "$SHARED" ]; then
      echo "skipped $where: the shared recordings are absent ($SHARED)"
      skipped=$((skipped + 1))
      continue
    fi
    script=$WORK/$(basename "$doc" .md)_$(basename "$block").sh
    # Through a marker: the tree's own path may well end in build/host.
    sed -e 's#[$]PWD/build/host#@BUILD_TREE@#g' -e 's#build/host#@BUILD_TREE@#g' \
        -e 's#\.\./shared/data#@SHARED_DATA@#g' "$block" |
      sed -e "s#@BUILD_TREE@#$BIN#g" -e "s#@SHARED_DATA@#$SHARED#g" >"$script"
    start=$SECONDS
    if (cd "$SRC" && HOME=$WORK/home PATH=$WORK/bin:$PATH bash -euo pipefail "$script") \
         >"$script.log" 2>&1; then
      echo "ran $where ($((SECONDS - start)) s)"
      ran=$((ran + 1))
    else
      echo "FAILED $where (block below, then its output)"
      sed 's/^/  | /' "$block"
      tail -n 40 "$script.log" | sed 's/^/  > /'
      failed=$((failed + 1))
    fi
  done
done
echo "$ran blocks ran, $skipped skipped, $failed failed"
[ "$failed" = 0 ] && [ "$ran" -gt 0 ]
