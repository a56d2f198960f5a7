/*
 * Exercises compress_image, convert_webp_to_png and fsize using images made in libvips. Noisy
 * pictures are encoded as JPEG, PNG or WebP, passed through the function under test, then decoded
 * again to check size, bands, metadata and pixels. Where libvips cannot report a property, such as
 * JPEG quality or the EXIF orientation tag, ImageMagick's identify is run instead, and the test is
 * skipped when it is absent. VIPS is started once for the whole suite in SetUpTestSuite, before
 * any helper runs.
 */
#include "documents/image_utils.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// Deleter for ImagePtr: it drops the one GObject reference the pointer owns and tolerates null, so
// the result of a failed vips call can still be wrapped.
struct ImageUnref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) g_object_unref(image);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

class ImageUtilsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("image_utils_test"), 0); }

  // A noisy (hard to compress) 8-bit image of `bands` bands (4 = RGBA).
  static ImagePtr noise(int width, int height, int bands) {
    // Noise starts as a one-band float image centred on 128 and is clipped to 8 bits by the cast.
    VipsImage* grey = nullptr;
    EXPECT_EQ(vips_gaussnoise(&grey, width, height, "mean", 128.0, "sigma", 60.0, nullptr), 0);
    ImagePtr g(grey);
    VipsImage* cast = nullptr;
    EXPECT_EQ(vips_cast_uchar(g.get(), &cast, nullptr), 0);
    ImagePtr c(cast);
    VipsImage* joined = nullptr;
    // All four slots hold the same grey band, and vips_bandjoin takes only the first `bands` of
    // them, so bands may be 1 to 4 and every band carries identical values.
    std::array<VipsImage*, 4> copies = {c.get(), c.get(), c.get(), c.get()};
    EXPECT_EQ(vips_bandjoin(copies.data(), &joined, bands, nullptr), 0);
    ImagePtr j(joined);
    VipsImage* tagged = nullptr;
    // Tagged sRGB so the joined bands are read as colour, with the fourth as alpha.
    EXPECT_EQ(vips_copy(j.get(), &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
    ImagePtr t(tagged);
    // Decoded once, so that every later use sees the same pixels.
    return ImagePtr(vips_image_copy_memory(t.get()));
  }

  // Copies the header, not the pixels, and sets the orientation field. The JPEG saver writes that
  // field to EXIF, which identify reads back as 6 in the rotation test.
  static ImagePtr with_orientation(VipsImage* image, int orientation) {
    VipsImage* copy = nullptr;
    EXPECT_EQ(vips_copy(image, &copy, nullptr), 0);
    vips_image_set_int(copy, "orientation", orientation);
    return ImagePtr(copy);
  }

  // Takes ownership of a glib-allocated buffer from a vips save or write call: the bytes are
  // copied into a string and the buffer is released with g_free.
  static std::string take(void* buffer, size_t length) {
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
  }

  static std::string jpeg(VipsImage* image, int quality) {
    void* buffer = nullptr;
    size_t length = 0;
    EXPECT_EQ(vips_jpegsave_buffer(image, &buffer, &length, "Q", quality, nullptr), 0);
    return take(buffer, length);
  }

  static ImagePtr decode(const std::string& bytes) {
    // The empty option string loads with defaults, which do not apply the orientation tag; that is
    // why the rotated input still decodes 64 pixels wide.
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    EXPECT_NE(image, nullptr) << vips_error_buffer();
    return ImagePtr(image);
  }

  // Pixels as raw bytes (decoding the image fully).
  static std::string pixels(VipsImage* image) {
    size_t size = 0;
    void* memory = vips_image_write_to_memory(image, &size);
    return take(memory, size);
  }

  // Runs ImageMagick's identify on `bytes`; nullopt when it is not installed.
  static std::optional<std::string> identify(const std::string& bytes, const char* format) {
    // Continues only if `identify -version` names ImageMagick, so a different program with the
    // same name also yields nullopt.
    FILE* probe = popen("identify -version 2>/dev/null", "r");
    if (probe == nullptr) return std::nullopt;
    std::string version;
    char buf[256];
    while (fgets(buf, sizeof buf, probe) != nullptr) version += buf;
    pclose(probe);
    if (version.find("ImageMagick") == std::string::npos) return std::nullopt;

    TempDir dir;
    fs::path file = dir.path() / "image.jpg";
    write_text(file, bytes);
    // The format is wrapped in single quotes so that spaces and %[...] reach identify as one
    // argument.
    std::string command =
        std::string("identify -format '") + format + "' '" + file.string() + "' 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return std::nullopt;
    std::string text;
    while (fgets(buf, sizeof buf, out) != nullptr) text += buf;
    // Once the tool has been found, a nonzero exit status fails the test instead of returning
    // nullopt.
    EXPECT_EQ(pclose(out), 0) << command;
    return text;
  }
};

TEST_F(ImageUtilsTest, FittingImageIsReturnedUnchanged) {
  ImagePtr image = noise(32, 16, 3);
  std::string bytes = jpeg(image.get(), 90);
  // The limit equals the input size, so the input already fits and the very same bytes come back.
  auto out = compress_image(bytes, bytes.size());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, bytes);
  // Not even decoded: anything fits.
  auto garbage = compress_image("not an image", 100);
  ASSERT_TRUE(garbage);
  EXPECT_EQ(*garbage, "not an image");
}

TEST_F(ImageUtilsTest, RotatedPhotoIsTurnedUprightAndStripped) {
  ImagePtr image = noise(64, 32, 3);
  // Orientation 6 is metadata only: the saved JPEG keeps its 64x32 pixel grid, as the assertion
  // after saving checks.
  ImagePtr rotated = with_orientation(image.get(), 6);
  std::string bytes = jpeg(rotated.get(), 100);
  ASSERT_EQ(vips_image_get_width(decode(bytes).get()), 64);

  // A limit one byte below the input forces a re-encode. The 32x64 result shows the pixels were
  // turned to match the orientation, and no exif-data field is left on them.
  auto out = compress_image(bytes, bytes.size() - 1);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_LE(out->size(), bytes.size() - 1);
  ImagePtr result = decode(*out);
  EXPECT_EQ(vips_image_get_width(result.get()), 32);
  EXPECT_EQ(vips_image_get_height(result.get()), 64);
  EXPECT_EQ(vips_image_get_bands(result.get()), 3);
  EXPECT_EQ(vips_image_get_typeof(result.get(), "exif-data"), 0u);

  auto identified = identify(*out, "%w %h %[EXIF:Orientation]");
  if (!identified) GTEST_SKIP() << "ImageMagick's identify is not installed";
  // The empty value after the size means the output has no orientation tag, while the input still
  // reports 6.
  EXPECT_EQ(*identified, "32 64 ");
  auto original = identify(bytes, "%w %h %[EXIF:Orientation]");
  EXPECT_EQ(*original, "64 32 6");
}

TEST_F(ImageUtilsTest, ImageThatCannotFitGetsTheQualityTenEncoding) {
  // 96x96 pixels of noise at quality 100 cannot fit in 100 bytes. The call still succeeds and
  // returns an encoding that is over the limit but smaller than the input, keeps its width, and
  // per identify has quality 10.
  ImagePtr image = noise(96, 96, 3);
  std::string bytes = jpeg(image.get(), 100);
  auto out = compress_image(bytes, 100);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_GT(out->size(), 100u);
  EXPECT_LT(out->size(), bytes.size());
  EXPECT_EQ(vips_image_get_width(decode(*out).get()), 96);
  auto quality = identify(*out, "%Q");
  if (!quality) GTEST_SKIP() << "ImageMagick's identify is not installed";
  EXPECT_EQ(*quality, "10");
}

TEST_F(ImageUtilsTest, TransparencyIsFlattenedOntoWhite) {
  ImagePtr image = noise(16, 16, 4);
  // Alpha 0 everywhere: every pixel must come out (nearly) white.
  VipsImage* clear = nullptr;
  // vips_linear computes in * a + b per band: the colour bands are kept, alpha becomes 0, and the
  // uchar option keeps the PNG at 8-bit RGBA.
  double ones[] = {1, 1, 1, 0};
  double zeros[] = {0, 0, 0, 0};
  ASSERT_EQ(vips_linear(image.get(), &clear, ones, zeros, 4, "uchar", TRUE, nullptr), 0);
  ImagePtr transparent(clear);
  void* buffer = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_pngsave_buffer(transparent.get(), &buffer, &length, nullptr), 0);
  std::string png = take(buffer, length);

  // One byte below the PNG size forces conversion. The result must have three bands with every
  // sample at least 250, a small tolerance below pure white.
  auto out = compress_image(png, png.size() - 1);
  ASSERT_TRUE(out) << out.error().message;
  ImagePtr result = decode(*out);
  ASSERT_EQ(vips_image_get_bands(result.get()), 3);
  double min = 0;
  ASSERT_EQ(vips_min(result.get(), &min, nullptr), 0);
  EXPECT_GE(min, 250);
}

TEST_F(ImageUtilsTest, BadImagesAnswerErrors) {
  ImagePtr image = noise(64, 64, 3);
  std::string bytes = jpeg(image.get(), 95);

  // A PNG header claiming 20000 x 20000 pixels: refused before any pixel is decoded.
  auto chunk = [](const std::string& type, const std::string& data) {
    // Writes v as four big-endian bytes, the order PNG uses for lengths and checksums.
    auto be32 = [](uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    std::string body = type + data;
    // Bitwise CRC-32 over chunk type and data, as each PNG chunk must carry. 0u - (crc & 1u) is
    // all ones when the low bit is set and zero otherwise, so the polynomial is XORed in only for
    // a set bit; the register starts at all ones and is inverted at the end.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : body) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // Chunk layout: data length, then type and data, then the checksum.
    return be32(static_cast<uint32_t>(data.size())) + body + be32(~crc);
  };
  std::string ihdr = std::string("\0\0N\x20\0\0N\x20\x08\x02\0\0\0", 13);
  std::string huge = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                     chunk("IDAT", std::string("\x78\x01\x00\x01\x00\xfe\xff\x00", 8)) +
                     chunk("IEND", "");

  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
  } cases[] = {
      {"truncated jpeg", bytes.substr(0, bytes.size() / 2), ErrorCode::kInvalidArgument},
      {"not an image", std::string(2000, 'x'), ErrorCode::kInvalidArgument},
      {"too many pixels", huge, ErrorCode::kTooLarge},
  };
  for (const Case& c : cases) {
    // A 10-byte limit is below every input, so each one has to be decoded and the decoder's error
    // reported.
    auto out = compress_image(c.bytes, 10);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code, c.code) << c.name << ": " << out.error().message;
  }
}

TEST_F(ImageUtilsTest, WebpToPngKeepsPixelsAndAlpha) {
  ImagePtr image = noise(20, 10, 4);
  void* buffer = nullptr;
  size_t length = 0;
  // Lossless, so the PNG round trip can be compared byte for byte with the source pixels, alpha
  // included.
  ASSERT_EQ(vips_webpsave_buffer(image.get(), &buffer, &length, "lossless", TRUE, nullptr), 0);
  std::string webp = take(buffer, length);

  auto png = convert_webp_to_png(webp);
  ASSERT_TRUE(png) << png.error().message;
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  ImagePtr result = decode(*png);
  EXPECT_EQ(vips_image_get_width(result.get()), 20);
  EXPECT_EQ(vips_image_get_height(result.get()), 10);
  EXPECT_EQ(vips_image_get_bands(result.get()), 4);
  // Both images are fully decoded, and equal byte strings mean every sample, alpha included, came
  // through unchanged.
  EXPECT_EQ(pixels(result.get()), pixels(image.get()));

  std::string not_webp = jpeg(noise(8, 8, 3).get(), 90);
  // A JPEG, half of a WebP and an empty string must each fail with kInvalidArgument rather than
  // yield a PNG.
  for (const std::string& bad : {not_webp, webp.substr(0, webp.size() / 2), std::string()}) {
    auto out = convert_webp_to_png(bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::kInvalidArgument) << out.error().message;
  }
}

// fsize reports the byte count of a regular file; a missing path answers kNotFound and a directory
// answers kInvalidArgument.
TEST(FsizeTest, RegularFilesOnly) {
  TempDir dir;
  fs::path file = dir.path() / "five.bin";
  write_text(file, "12345");
  auto size = fsize(file);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, 5u);
  auto missing = fsize(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  auto folder = fsize(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace kiv
