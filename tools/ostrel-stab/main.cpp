// ostrel-stab: stabilise video files and gyro logs with libostrel_image_stab.
#include <CLI/CLI.hpp>

#include "commands.h"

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
        "Exit status: 0 done; 1 bad input or failure (no output file is left);\n"
        "2 command-line error; 3 done, but the input was damaged (truncated stream,\n"
        "dropped log rows): the output covers what could be read; 4 the gyro log does\n"
        "not fit the clip (calibrate writes nothing, stabilize uses the image alone;\n"
        "3 goes first when both apply).\n"
        "Run 'ostrel-stab COMMAND --help' for the options of a command.");

    ostrel_stab::add_stabilize_command(app);
    ostrel_stab::add_replay_command(app);
    ostrel_stab::add_demo_command(app);
    ostrel_stab::add_evaluate_command(app);
    ostrel_stab::add_calibrate_command(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError &e) {
        // A command finished with a non-zero status; it has said why.
        return e.get_exit_code();
    } catch (const CLI::ParseError &e) {
        // --help and --version end here too, with 0.
        return app.exit(e) == 0 ? ostrel_stab::kExitOk : ostrel_stab::kExitUsage;
    }
    return ostrel_stab::kExitOk;
}
