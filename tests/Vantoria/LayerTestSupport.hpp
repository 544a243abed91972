// Helpers for tests that run the real layer: a temporary working directory,
// primitive records, and a fixture with a hidden 320 x 240 window whose
// display area maps one to one onto the private framebuffer.
#pragma once

#include "Vantoria/Vantoria.h"
#include "Vantoria/VantrPad.h"
#include "VantrGL.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vantr_test {

// Runs the test inside a fresh temporary folder: the layer writes
// "<title>.log", "<title>.dmp" and "SCREENSHOT.BMP" into the working directory.
class TempWorkDir {
public:
    TempWorkDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "vantr_test_XXXXXX").string();
        const char* made = mkdtemp(templ.data());
        path_ = made ? made : std::filesystem::temp_directory_path().string();
        char* old = getcwd(nullptr, 0);
        old_ = old ? old : "/";
        std::free(old);
        if (chdir(path_.c_str()) != 0) path_.clear();
    }
    ~TempWorkDir()
    {
        if (chdir(old_.c_str()) != 0) return;
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) return;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_, old_;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline uint32_t xy(float x, float y)
{
    return static_cast<uint32_t>(Vantr_FloatToHalf(x)) | (static_cast<uint32_t>(Vantr_FloatToHalf(y)) << 16);
}

inline uint32_t colourWord(uint8_t cmd, uint8_t r, uint8_t g, uint8_t b)
{
    return static_cast<uint32_t>(cmd) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(g) << 8 | r;
}

// A primitive record: 8-byte link, length byte, unused, precision index, words.
struct Record {
    std::vector<uint8_t> bytes;
    explicit Record(const std::vector<uint32_t>& words)
    {
        bytes.assign(VANTR_RECORD_HEADER_BYTES + 4 * words.size(), 0);
        bytes[8] = static_cast<uint8_t>(words.size());
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes.data() + VANTR_RECORD_HEADER_BYTES, words.data(), 4 * words.size());
    }
    Record(std::initializer_list<uint32_t> words) : Record(std::vector<uint32_t>(words)) {}
};

inline void draw(const std::vector<uint32_t>& words)
{
    Record r(words);
    Vantr_DrawPrimitive(r.bytes.data(), r.bytes.size());
}

inline void parse(const std::vector<uint32_t>& words)
{
    Record r(words);
    ParsePrimitivesLinkedList(r.bytes.data(), 1, r.bytes.size());
}

struct Rgba {
    int r, g, b, a;
};

inline void setEnvironments(int w, int h, uint16_t tpage = 0x000A, uint8_t dither = 0)
{
    Vantr_DisplayEnv d;
    Vantr_InitDisplayEnv(&d, 0, 0, w, h);
    Vantr_ApplyDisplayEnv(&d);
    Vantr_ApplyDisplayEnv(&d);
    Vantr_DrawEnv e;
    Vantr_InitDrawEnv(&e, 0, 0, w, h);
    e.tpage = tpage;
    e.dither = dither;
    Vantr_ApplyDrawEnv(&e);
}

inline void resetLayerState()
{
    ResetSplits();
    Vantr_CustomTextureId = 0;
    Vantr_CustomTextureWidth = Vantr_CustomTextureHeight = 0;
    Vantr_FilteringMode = 0;
    Vantr_KeyboardPortMask = 1;
}

// A hidden window of 320 x 240 with render size 320 x 240 and a display
// area of 320 x 240 at the VRAM origin.
class LayerWindowTest : public ::testing::Test {
protected:
    static constexpr int W = 320, H = 240;
    void SetUp() override
    {
        setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
        dir_ = new TempWorkDir();
        Vantr_CreateHidden = hidden();
        Vantr_Initialise("vantr_test", W, H, 0);
        ASSERT_NE(Vantr_Window, nullptr) << "no window: is a display available?";
        resetLayerState();
        setEnvironments(W, H);
    }
    void TearDown() override
    {
        Vantr_Shutdown();
        Vantr_CreateHidden = 0;
        delete dir_;
    }
    virtual int hidden() const { return 1; }

    // Begins a scene and clears the whole display area to a colour.
    void beginFrame(uint8_t r = 0, uint8_t g = 0, uint8_t b = 0)
    {
        Vantr_EndScene();
        ASSERT_TRUE(Vantr_BeginScene());
        ResetSplits();
        GR_Clear(0, 0, W, H, r, g, b);
    }

    // Flushes and reads the private framebuffer (display row 0 first).
    void finishFrame()
    {
        GR_FlushScene();
        pixels_.assign(static_cast<size_t>(Vantr_RenderSize[0]) * Vantr_RenderSize[1] * 4, 0);
        vglBindFramebuffer(GL_READ_FRAMEBUFFER, GR_GetPrivateFramebuffer());
        vglReadBuffer(GL_COLOR_ATTACHMENT0);
        vglPixelStorei(GL_PACK_ALIGNMENT, 1);
        vglReadPixels(0, 0, Vantr_RenderSize[0], Vantr_RenderSize[1], GL_RGBA, GL_UNSIGNED_BYTE, pixels_.data());
        Vantr_EndScene();
    }

    Rgba at(int x, int y) const
    {
        const int rw = Vantr_RenderSize[0], rh = Vantr_RenderSize[1];
        const uint8_t* p = &pixels_[(static_cast<size_t>(rh - 1 - y) * rw + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }

    TempWorkDir* dir_ = nullptr;
    std::vector<uint8_t> pixels_;
};

inline ::testing::AssertionResult rgbNear(Rgba p, int r, int g, int b, int tol)
{
    if (std::abs(p.r - r) <= tol && std::abs(p.g - g) <= tol && std::abs(p.b - b) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << p.r << ", " << p.g << ", " << p.b << ") is not within "
                                         << tol << " of (" << r << ", " << g << ", " << b << ")";
}

#define EXPECT_RGB_NEAR(px, R, G, B, tol) EXPECT_TRUE(::vantr_test::rgbNear((px), (R), (G), (B), (tol)))

// What an untextured draw gives for a vertex colour channel: the white
// texture read as the colour word 0xFFFF is 248/255 in every channel.
inline int untextured(int c) { return (c * 248 + 127) / 255; }

} // namespace vantr_test
