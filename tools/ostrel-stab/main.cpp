// ostrel-stab: stabilise video files and gyro logs with libostrel_image_stab.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "ostrel_companion/atomic_file.h"

int main(int argc, char **argv) {
    CLI::App app{"ostrel-stab " OSTREL_STAB_VERSION
                 ": stabilise video files and gyro logs with libostrel_image_stab"};
    app.set_version_flag("--version", "ostrel-stab " OSTREL_STAB_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  ostrel-stab stabilize shaky.mp4 -o steady.mp4\n"
        "  ostrel-stab stabilize clip.mp4 -o steady.mp4 --gyro clip.gcsv --gyro-offset-ms 12\n"
        "  ostrel-stab stabilize clip.avi -o compare.mp4 --side-by-side --margin 8 --csv frames.csv\n"
        "  ostrel-stab calibrate clip.mp4 --gyro clip.gcsv -o phone.json\n"
        "  ostrel-stab replay --gyro gyro_log.txt --frames frame_timestamps.txt --csv frames.csv\n"
        "\n"
        "Exit status:\n"
        "  0  done\n"
        "  1  bad input or failure: one line says why; no output is written and every\n"
        "     old output is left as it was\n"
        "  2  command-line error (an option value out of range, margins too large for\n"
        "     the frame, a gyro option without --gyro, an output that names an input or\n"
        "     another output), found before any output is written\n"
        "  3  done, but the input was damaged (truncated stream, dropped log rows, gaps\n"
        "     in the gyro log): the output covers what could be read\n"
        "  4  the gyro log does not fit the clip: calibrate writes nothing, stabilize\n"
        "     stabilises from the image alone (3 goes first when both apply)\n"
        "Outputs are written to a temporary file beside them and renamed into place\n"
        "once every output of the run is complete (an interrupted run leaves none),\n"
        "keeping the old file's mode; an output that is a symbolic link is written\n"
        "through it. '-' and other names of standard output, devices and FIFOs are\n"
        "written in place. Inputs are file paths, never URLs.\n"
        "Run 'ostrel-stab COMMAND --help' for the options of a command.");

    // Usage errors in the same one-line form as every other error.
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("ostrel-stab: error: ") + e.what() + " (see --help)\n";
    });
    ostrel_stab::add_stabilize_command(app);
    ostrel_stab::add_replay_command(app);
    ostrel_stab::add_demo_command(app);
    ostrel_stab::add_evaluate_command(app);
    ostrel_stab::add_calibrate_command(app);

    // Standard output holds a whole help text or report until the checked
    // flush at the end, which then sees the error a full disk gives
    // (CLI11 writes its help unchecked).
    static char stdout_buffer[1 << 16];
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    // An interrupted run leaves no temporary file behind.
    ostrel_companion::remove_temp_files_on_signals();
    int status = ostrel_stab::kExitOk;
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError &e) {
        // A command finished with a non-zero status; it has said why.
        status = e.get_exit_code();
    } catch (const CLI::ParseError &e) {
        // --help and --version end here too, with 0.
        status = app.exit(e) == 0 ? ostrel_stab::kExitOk : ostrel_stab::kExitUsage;
    }
    // Whatever is still buffered for standard output goes out now, or the
    // run fails: a report to a full disk is not done.
    return ostrel_stab::flush_standard_output(status);
}
