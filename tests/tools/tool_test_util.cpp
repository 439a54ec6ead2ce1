/*
 * Makes synthetic clips, measures how their content moves, and runs the tool under test as a child
 * process. write_clip() cuts windows out of one canvas() and encodes them; read_all() decodes a
 * clip into pictures that measure_shift() and mean_motion() compare. Both run() and spawn() fork
 * into exec_child(), which sets up signals, limits and descriptors before the exec. run() waits
 * and collects the outputs itself, while a process from spawn() stays unreaped until its id goes
 * to wait_for().
 */
#include "tool_test_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <ftw.h>
#include <sys/resource.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oc = ostrel_companion;

namespace tool_test {

std::string make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-tool-test-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    // An empty TMPDIR counts as unset.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    return buf.data();
}

void remove_tree(const std::string &dir) {
    // FTW_DEPTH visits the contents before their folder, which remove() can only delete once
    // empty. FTW_PHYS removes symbolic links themselves instead of walking into their targets. A
    // nonzero result from remove() ends the walk.
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return std::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

std::vector<uint8_t> canvas(int w, int h, unsigned seed) {
    const int g = 6;
    // Interpolation reads the grid point after the pixel's own cell, hence the extra points: with
    // w = 12 the last pixel is in cell 1 and reads point 2.
    int gw = w / g + 2, gh = h / g + 2;
    std::mt19937 rng(seed);
    std::vector<float> grid(static_cast<size_t>(gw) * gh);
    // Grid values run from 28 to 227, which leaves room for the noise of -4 to 4 added below.
    for (auto &v : grid) v = static_cast<float>(rng() % 200) + 28.0f;
    std::vector<uint8_t> c(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int gx = x / g, gy = y / g;
            float fx = static_cast<float>(x % g) / g, fy = static_cast<float>(y % g) / g;
            float a = grid[gy * gw + gx], b = grid[gy * gw + gx + 1];
            float cc = grid[(gy + 1) * gw + gx], d = grid[(gy + 1) * gw + gx + 1];
            float v = (a * (1 - fx) + b * fx) * (1 - fy) + (cc * (1 - fx) + d * fx) * fy;
            // The noise continues the grid's random sequence, so a given size and seed repeat the
            // same canvas.
            v += static_cast<float>(static_cast<int>(rng() % 9) - 4);
            c[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v)));
        }
    return c;
}

void write_clip(const std::string &path, int w, int h, const std::vector<int> &wx, const std::vector<int> &wy,
                const std::string &encoder, int quality, int fps) {
    // Offsets must stay within -64 to 64: at wx = 64 the window starts at 128 and ends exactly at
    // the canvas edge, cw = w + 128. wy needs at least as many entries as wx.
    const int pad = 64;
    const int cw = w + 2 * pad, ch = h + 2 * pad;
    std::vector<uint8_t> c = canvas(cw, ch, 11);
    oc::WriterOptions o;
    o.width = w;
    o.height = h;
    o.fps_num = fps;
    o.encoder = encoder;
    o.quality = quality;
    oc::VideoWriter writer(path, o);
    oc::Picture p;
    p.allocate(w, h);
    for (size_t k = 0; k < wx.size(); ++k) {
        int x0 = pad + wx[k], y0 = pad + wy[k];
        for (int y = 0; y < h; ++y)
            std::memcpy(p.yp(0, y), &c[static_cast<size_t>(y0 + y) * cw + x0], static_cast<size_t>(w));
        writer.write(p);
    }
    writer.finish();
}

std::vector<oc::Picture> read_all(const std::string &path) {
    oc::VideoReader r(path);
    std::vector<oc::Picture> out;
    oc::VideoFrame f;
    while (r.read(f) == oc::VideoReader::Status::Frame) out.push_back(f.picture);
    return out;
}

std::pair<int, int> measure_shift(const oc::Picture &a, const oc::Picture &b, int range) {
    // The margin keeps the shifted sample inside a: x - dx stays between 4 and a.width - 5. Frames
    // must be larger than 2 * m on both axes, or no pixel is compared.
    const int m = range + 4;
    long best = -1;
    std::pair<int, int> arg{0, 0};
    for (int dy = -range; dy <= range; ++dy)
        for (int dx = -range; dx <= range; ++dx) {
            long sad = 0;
            for (int y = m; y < a.height - m; y += 2)
                for (int x = m; x < a.width - m; x += 2)
                    sad += std::abs(int(*b.yp(x, y)) - int(*a.yp(x - dx, y - dy)));
            // A negative best means no candidate yet. Ties keep the first shift found, the one
            // with the lowest dy, then dx.
            if (best < 0 || sad < best) {
                best = sad;
                arg = {dx, dy};
            }
        }
    return arg;
}

std::pair<double, double> mean_motion(const std::vector<oc::Picture> &frames, int range) {
    double sx = 0, sy = 0;
    for (size_t k = 1; k < frames.size(); ++k) {
        auto d = measure_shift(frames[k - 1], frames[k], range);
        // Magnitudes are summed so that opposite moves do not cancel: shifts of 2 and -2 average
        // to 2, not 0.
        sx += std::abs(d.first);
        sy += std::abs(d.second);
    }
    double n = frames.size() > 1 ? static_cast<double>(frames.size() - 1) : 1;
    return {sx / n, sy / n};
}

namespace {

[[noreturn]] void exec_child(const std::string &exe, const std::vector<std::string> &args, int out_fd,
                             int err_fd, const ChildSetup &setup) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // As from a terminal: a parent that ignores a signal (a shell's
    // background job ignores SIGINT) would hand that on, and the tool
    // honours it. No core file of a run a test ends by a signal.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    struct rlimit no_core {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &no_core);
    if (setup.file_size_limit > 0) {
        // Must follow the reset loop above, which would undo it. An ignored signal stays ignored
        // across the exec, so the write fails with an error instead of killing the process.
        if (!setup.file_size_signal) signal(SIGXFSZ, SIG_IGN);
        const auto limit = static_cast<rlim_t>(setup.file_size_limit);
        struct rlimit rl {
            limit, limit
        };
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    // Done before the exec, so a relative exe is looked up from the new folder. _exit() leaves the
    // parent's copied stdio buffers unflushed and its exit handlers unrun.
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execv() returns only on failure and does not search PATH; 127 then reports it, as a shell
    // does.
    execv(exe.c_str(), argv.data());
    _exit(127);
}

}  // namespace

RunResult run(const std::string &exe, const std::vector<std::string> &args, long file_size_limit) {
    ChildSetup setup;
    setup.file_size_limit = file_size_limit;
    return run(exe, args, setup);
}

RunResult run(const std::string &exe, const std::vector<std::string> &args, const ChildSetup &setup) {
    RunResult r;
    // Files rather than pipes take the output: a child that writes a lot cannot block on a full
    // pipe while the parent sits in waitpid().
    char out_name[] = "/tmp/ostrel-run-out-XXXXXX";
    char err_name[] = "/tmp/ostrel-run-err-XXXXXX";
    int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
    const int child_out = setup.stdout_path.empty()
                              ? out_fd
                              : open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = fork();
    if (pid == 0) exec_child(exe, args, child_out, err_fd, setup);
    // out_fd itself must stay open for reading below. With a stdout_path it receives nothing, so
    // r.out is empty.
    if (child_out != out_fd) close(child_out);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    auto slurp_fd = [](int fd) {
        std::string s;
        // Parent and child share one file offset, which the child's writes left at the end.
        lseek(fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        close(fd);
        return s;
    };
    r.out = slurp_fd(out_fd);
    r.err = slurp_fd(err_fd);
    unlink(out_name);
    unlink(err_name);
    return r;
}

int spawn(const std::string &exe, const std::vector<std::string> &args, const std::string &dir) {
    int out_fd = open((dir + "/spawn.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open((dir + "/spawn.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = fork();
    if (pid == 0) exec_child(exe, args, out_fd, err_fd, ChildSetup());
    close(out_fd);
    close(err_fd);
    return pid;
}

int wait_for(int pid) {
    int status = 0;
    // Ten seconds at most: a process that does not end is killed (and
    // reported as killed).
    int waited = 0;
    for (; waited < 1000; ++waited) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        usleep(10000);
    }
    // Reached only when every poll found the process running, since a break leaves waited at 999
    // or less. The second waitpid() blocks until the killed process is reaped; SIGKILL is 9, so
    // the result is 137.
    if (waited == 1000) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string &path) {
    struct stat st;
    // The type is checked before opening, because opening a FIFO could block and a device may
    // never reach an end.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tool_test
