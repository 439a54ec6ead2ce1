// Video files by their names: a name asking for Y4M gets the pictures as
// they are, and an input's name is a file path, whatever characters it holds.
#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

#include "ostrel_companion/error.h"
#include "ostrel_companion/video.h"
#include "tool_test_util.h"

namespace oc = ostrel_companion;

namespace {

std::vector<oc::Picture> noise_pictures(int w, int h, int n) {
    std::mt19937 rng(7);
    std::vector<oc::Picture> out(static_cast<size_t>(n));
    for (oc::Picture &p : out) {
        p.allocate(w, h);
        for (auto *plane : {&p.y, &p.u, &p.v})
            for (uint8_t &b : *plane) b = static_cast<uint8_t>(rng());
    }
    return out;
}

void write_all(const std::string &path, const std::vector<oc::Picture> &pictures,
               const std::string &encoder = "") {
    oc::WriterOptions o;
    o.width = pictures.front().width;
    o.height = pictures.front().height;
    o.fps_num = 25;
    o.encoder = encoder;
    oc::VideoWriter w(path, o);
    for (const oc::Picture &p : pictures) w.write(p);
    w.finish();
}

// Y4M holds uncompressed pictures: written, it reads back to the bit, and
// an encoder asked for beside it is refused by name.
TEST(VideoFiles, Y4mHoldsThePicturesAsTheyAre) {
    const tool_test::TempDir tmp;
    const std::string path = tmp.path + "/out.y4m";
    const auto pictures = noise_pictures(64, 48, 5);
    ASSERT_NO_THROW(write_all(path, pictures)) << "a .y4m output could not be written";
    EXPECT_EQ(tool_test::slurp(path).rfind("YUV4MPEG2 W64 H48 F25:1", 0), 0u);
    const auto back = tool_test::read_all(path);
    ASSERT_EQ(back.size(), pictures.size());
    for (size_t k = 0; k < back.size(); ++k) {
        EXPECT_EQ(back[k].y, pictures[k].y) << k;
        EXPECT_EQ(back[k].u, pictures[k].u) << k;
        EXPECT_EQ(back[k].v, pictures[k].v) << k;
    }
    try {
        write_all(tmp.path + "/x264.y4m", pictures, "libx264");
        ADD_FAILURE() << "an encoder was let into a Y4M file";
    } catch (const oc::Error &e) {
        EXPECT_NE(std::string(e.what()).find("holds uncompressed pictures only, not libx264"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(tool_test::list_dir(tmp.path), std::vector<std::string>{"out.y4m"});
}

// "20240101-12:30.mp4" in the working folder is a file, not a URL of a
// protocol named "20240101-12".
TEST(VideoFiles, AColonInAnInputsNameIsPartOfItsPath) {
    const tool_test::TempDir tmp;
    const std::string name = "20240101-12:30.mp4";
    write_all(tmp.path + "/" + name, noise_pictures(64, 48, 3));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmp.path.c_str()), 0);
    std::string error;
    size_t frames = 0;
    try {
        frames = tool_test::read_all(name).size();
    } catch (const oc::Error &e) {
        error = e.what();
    }
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(frames, 3u);
}

}  // namespace
