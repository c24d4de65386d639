#include "imaging/Exiv2Descriptor.h"

#include "ScanTestSupport.h"
#include "files/CancelToken.h"
#include "fixtures/ShrinkingFile.h"
#include "imaging/ImageSource.h"
#include "scanning/RatingImport.h"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::TempDir;

namespace {

// Everything Exiv2 made of a file: its type and size and every metadatum,
// or the error it threw.
std::string describe(Exiv2::Image *image)
{
    std::ostringstream out;
    if (!image)
        return "no image";
    try {
        image->readMetadata();
        out << "type " << image->imageType() << " " << image->pixelWidth() << "x" << image->pixelHeight() << "\n";
        for (const auto &d : image->exifData())
            out << d.key() << "=" << d.value().toString() << "\n";
        for (const auto &d : image->iptcData())
            out << d.key() << "=" << d.value().toString() << "\n";
        for (const auto &d : image->xmpData())
            out << d.key() << "=" << d.value().toString() << "\n";
        out << "packet " << image->xmpPacket().size() << " comment " << image->comment() << "\n";
    } catch (const std::exception &e) {
        out << "error " << e.what();
    }
    return out.str();
}

std::string throughPath(const fs::path &file)
{
    try {
        auto image = Exiv2::ImageFactory::open(file.native());
        return describe(image.get());
    } catch (const Exiv2::Error &e) {
        // Unknown types are an error by path and no image by descriptor.
        return e.code() == Exiv2::kerFileContainsUnknownImageType ? "no image" : std::string("error ") + e.what();
    }
}

std::string throughDescriptor(const fs::path &file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "unopenable";
    std::string text;
    try {
        auto image = openExiv2Image(fd, file);
        text = describe(image.get());
    } catch (const Exiv2::Error &e) {
        text = std::string("error ") + e.what();
    }
    ::close(fd);
    return text;
}

std::string bytesOf(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// Reading through the open descriptor must see what Exiv2 sees reading the
// file by its path: real camera files, their damaged copies and non-images.
TEST(Exiv2DescriptorTest, ReadsTheSameMetadataAsExiv2ReadingThePath)
{
    prepareExiv2();
    TempDir tmp;
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(quillmere::testing::testdataDir() / "camera")) {
        if (!entry.is_regular_file())
            continue;
        files.push_back(entry.path());
        const std::string bytes = bytesOf(entry.path());
        for (const std::size_t kept : {bytes.size() / 2, std::min<std::size_t>(bytes.size(), 300)}) {
            const fs::path cut = tmp / ("cut" + std::to_string(kept) + "-" + entry.path().filename().string());
            quillmere::testing::writeFile(cut, bytes.substr(0, kept));
            files.push_back(cut);
        }
    }
    quillmere::testing::writeJPEG(tmp / "rated.jpg", "4");
    quillmere::testing::writeDNG(tmp / "rated.dng", 3);
    quillmere::testing::embedRating(tmp / "rated.dng", "2");
    quillmere::testing::writeFile(tmp / "empty.jpg", "");
    quillmere::testing::writeFile(tmp / "text.jpg", "not an image at all");
    for (const char *name : {"rated.jpg", "rated.dng", "empty.jpg", "text.jpg"})
        files.push_back(tmp / name);

    ASSERT_GT(files.size(), 20u);
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.native());
        const std::string expected = throughPath(file);
        EXPECT_EQ(throughDescriptor(file), expected);
    }
    EXPECT_NE(throughDescriptor(tmp / "rated.jpg").find("Xmp.xmp.Rating=4"), std::string::npos);
    EXPECT_NE(throughDescriptor(tmp / "rated.dng").find("Xmp.xmp.Rating=2"), std::string::npos);
}

namespace {

// A DNG whose metadata and embedded preview spread over several pages.
void writeSpreadDNG(const fs::path &file)
{
    quillmere::testing::DNGOptions options;
    options.width = 256;
    options.height = 192;
    options.embedJpegPreview = true;
    options.previewWidth = 640;
    options.previewHeight = 480;
    ASSERT_TRUE(quillmere::testing::writeDNGFile(file, options));
}

struct OpenFile {
    int fd;
    explicit OpenFile(const fs::path &file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Metadata and every embedded preview, as the preview step reads them.
std::size_t readEverything(Exiv2::Image &image)
{
    image.readMetadata();
    Exiv2::PreviewManager manager(image);
    std::size_t previews = 0;
    for (const auto &properties : manager.getPreviewProperties())
        previews += manager.getPreviewImage(properties).size() > 0 ? 1 : 0;
    return previews;
}

} // namespace

// Past the size the file had when the input was made, reads give nothing
// and seeks are refused, as Exiv2's memory input does.
TEST(Exiv2DescriptorTest, RefusesReadsAndSeeksPastTheEndOfTheFile)
{
    prepareExiv2();
    TempDir tmp;
    quillmere::testing::writeDNG(tmp / "a.dng", 1);
    OpenFile file(tmp / "a.dng");
    ASSERT_GE(file.fd, 0);
    auto image = openExiv2Image(file.fd, tmp / "a.dng");
    ASSERT_TRUE(image);
    Exiv2::BasicIo &io = image->io();
    ASSERT_EQ(io.open(), 0);
    const auto size = static_cast<int64_t>(fs::file_size(tmp / "a.dng"));
    ASSERT_EQ(io.size(), static_cast<size_t>(size));

    EXPECT_EQ(io.seek(size - 2, Exiv2::BasicIo::beg), 0);
    Exiv2::byte buffer[16];
    EXPECT_EQ(io.read(buffer, sizeof buffer), 2);
    EXPECT_TRUE(io.eof());
    EXPECT_EQ(io.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(io.tell(), size);

    EXPECT_NE(io.seek(size + 1, Exiv2::BasicIo::beg), 0);
    EXPECT_NE(io.seek(1, Exiv2::BasicIo::end), 0);
    EXPECT_NE(io.seek(-1, Exiv2::BasicIo::beg), 0);
    EXPECT_EQ(io.tell(), size) << "a refused seek leaves the position";
    EXPECT_EQ(io.seek(0, Exiv2::BasicIo::end), 0);
    EXPECT_EQ(io.seek(-size, Exiv2::BasicIo::cur), 0);
    EXPECT_EQ(io.read(buffer, 2), 2);
    EXPECT_EQ(buffer[0], 'I');
    EXPECT_THROW(io.read(static_cast<long>(size) + 1), Exiv2::Error);

    // The size is the one the file had when the input was made.
    {
        std::ofstream grow(tmp / "a.dng", std::ios::binary | std::ios::app);
        grow << std::string(64, 'x');
    }
    EXPECT_EQ(io.size(), static_cast<size_t>(size));
    EXPECT_NE(io.seek(size + 1, Exiv2::BasicIo::beg), 0);
    EXPECT_EQ(io.seek(size, Exiv2::BasicIo::beg), 0);
    EXPECT_EQ(io.read(buffer, sizeof buffer), 0);

    const auto use = exiv2InputUse(*image);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->fileSize, static_cast<std::uint64_t>(size));
    EXPECT_EQ(use->stop, Exiv2InputUse::Stop::none);
    EXPECT_LE(use->bytesHanded, use->charged);
}

// The file is cut short after Exiv2 was given it: every read is then a
// failure of that file, never a fault of the process.
TEST(Exiv2DescriptorTest, AFileCutShortAfterItWasOpenedFailsItsRead)
{
    prepareExiv2();
    TempDir tmp;
    const fs::path path = tmp / "cut.dng";
    writeSpreadDNG(path);
    const auto size = fs::file_size(path);
    for (const std::uintmax_t cut : {std::uintmax_t{0}, std::uintmax_t{512}, size / 2, size - 1}) {
        SCOPED_TRACE(cut);
        const std::string whole = bytesOf(path);
        OpenFile file(path);
        ASSERT_GE(file.fd, 0);
        auto image = openExiv2Image(file.fd, path);
        ASSERT_TRUE(image);
        fs::resize_file(path, cut);
        EXPECT_THROW(readEverything(*image), Exiv2::Error);
        quillmere::testing::writeFile(path, whole);
    }
    OpenFile file(path);
    auto image = openExiv2Image(file.fd, path);
    ASSERT_TRUE(image);
    EXPECT_GE(readEverything(*image), 1u);
}

// Exiv2 asks to map a camera's DNG for its metadata and again for each of
// its previews; the file is copied once.
TEST(Exiv2DescriptorTest, AFileIsCopiedOnceHoweverOftenExiv2AsksToMapIt)
{
    prepareExiv2();
    const fs::path path = quillmere::testing::testdataDir() / "camera" / "DNG.dng";
    OpenFile file(path);
    ASSERT_GE(file.fd, 0);
    auto image = openExiv2Image(file.fd, path);
    ASSERT_TRUE(image);
    EXPECT_GE(readEverything(*image), 3u);
    const auto use = exiv2InputUse(*image);
    ASSERT_TRUE(use);
    EXPECT_GE(use->bytesHanded, use->fileSize);
    EXPECT_LT(use->bytesHanded, 2 * use->fileSize);
}

// A thread keeps cutting a DNG short and writing it back while Exiv2 reads
// its metadata and previews again and again: each read gives the file's
// metadata or an Exiv2 error, and the process lives through all of them.
TEST(Exiv2DescriptorTest, AFileShrinkingWhileItIsReadGivesItsMetadataOrAnError)
{
    prepareExiv2();
    TempDir tmp;
    const fs::path path = tmp / "race.dng";
    writeSpreadDNG(path);
    constexpr int rounds = 400;
    int read = 0;
    int failed = 0;
    {
        quillmere::testing::ShrinkingFile shrinking(path);
        for (int round = 0; round < rounds; ++round) {
            OpenFile file(path);
            ASSERT_GE(file.fd, 0);
            try {
                auto image = openExiv2Image(file.fd, path);
                if (image) {
                    readEverything(*image);
                    auto make = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make"));
                    if (make != image->exifData().end())
                        EXPECT_EQ(make->toString(), "Quillmere");
                }
                ++read;
            } catch (const Exiv2::Error &) {
                ++failed;
            }
        }
    }
    EXPECT_EQ(read + failed, rounds);
    EXPECT_NE(throughDescriptor(path).find("Exif.Image.Make=Quillmere"), std::string::npos);
}

namespace {

std::string bigEndian32(std::uint32_t value)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

// A box as ISO media files lay them out: its claimed size, its type, its body.
std::string box(const char *type, std::uint32_t claimedSize, const std::string &body = {})
{
    return bigEndian32(claimedSize) + std::string(type, 4) + body;
}

// Boxes each holding the next, with sizes that add up.
std::string nested(std::initializer_list<const char *> types, const std::string &leaf)
{
    std::string inside = leaf;
    for (auto type = std::rbegin(types); type != std::rend(types); ++type)
        inside = box(*type, static_cast<std::uint32_t>(8 + inside.size()), inside);
    return inside;
}

constexpr std::size_t damagedCR3Bytes = 128;

std::string padded(std::string bytes)
{
    bytes.resize(damagedCR3Bytes, '\0');
    return bytes;
}

const std::string brands = "crx " + bigEndian32(1) + "crx isom";
const std::string fileType = box("ftyp", 24, brands);
const std::string manyEntries = bigEndian32(0) + bigEndian32(0xFFFFFFFF);

struct DamagedCR3 {
    const char *name;
    std::string bytes;
    bool walksTheLength; // the parser steps through what the box claims
};

std::vector<DamagedCR3> damagedCR3s()
{
    return {
        {"first box claims 16 MiB", padded(box("ftyp", 16u << 20, brands)), true},
        {"first box claims 64 MiB", padded(box("ftyp", 64u << 20, brands)), true},
        {"movie header claims 16 MiB", padded(fileType + nested({"moov"}, box("mvhd", 16u << 20))), true},
        {"track header claims 16 MiB", padded(fileType + nested({"moov", "trak"}, box("tkhd", 16u << 20))), true},
        {"sample table claims 4G entries",
         padded(fileType + nested({"moov", "trak", "mdia", "minf", "stbl"}, box("stts", 16, manyEntries))), true},
        {"data references claim 4G entries",
         padded(fileType + nested({"moov", "trak", "mdia", "minf", "dinf"}, box("dref", 16, manyEntries))), true},
        {"uuid box claims 64 MiB", padded(fileType + box("uuid", 64u << 20, std::string(16, '\x85'))), false},
        {"64-bit size claims 2^60", padded(fileType + box("moov", 1, bigEndian32(1u << 28) + bigEndian32(0))), false},
        {"size zero, then all ones", padded(fileType + box("moov", 0, box("trak", 0xFFFFFFFF))), false},
    };
}

// A sample description claiming 4G entries keeps Exiv2's movie parser busy
// for seconds without a single read, where no budget can stop it.
std::string spinningCR3()
{
    return padded(fileType + nested({"moov", "trak", "mdia", "minf", "stbl"}, box("stsd", 16, manyEntries)));
}

} // namespace

// A damaged CR3 of 128 bytes whose boxes claim far more than that: Exiv2 is
// given no more than the file's budget, asks no more often than that, and a
// parse that walks the claimed length fails there instead of walking on.
// The callers then see what any damaged file gives them.
TEST(Exiv2DescriptorTest, LyingBoxesOfADamagedCR3StayWithinTheReadBudget)
{
    prepareExiv2();
    TempDir tmp;
    const std::uint64_t budget = exiv2ReadBudgetFor(damagedCR3Bytes);
    EXPECT_EQ(budget, exiv2ReadBudget.fileMultiple * damagedCR3Bytes + exiv2ReadBudget.floorBytes);
    EXPECT_LT(budget, std::uint64_t{16} << 20);
    for (const DamagedCR3 &damaged : damagedCR3s()) {
        SCOPED_TRACE(damaged.name);
        const fs::path path = tmp / (std::string(damaged.name) + ".CR3");
        quillmere::testing::writeFile(path, damaged.bytes);
        ASSERT_EQ(fs::file_size(path), damagedCR3Bytes);

        OpenFile file(path);
        ASSERT_GE(file.fd, 0);
        EXPECT_EQ(openExiv2Image(file.fd, path), nullptr) << "a video container is no photograph";
        auto image = openExiv2ImageOfAnyType(file.fd, path);
        ASSERT_TRUE(image) << "read as a movie box structure";
        bool failed = false;
        try {
            image->readMetadata();
        } catch (const Exiv2::Error &) {
            failed = true;
        }
        const auto use = exiv2InputUse(*image);
        ASSERT_TRUE(use);
        EXPECT_EQ(use->budget, budget);
        EXPECT_LE(use->charged, use->budget);
        EXPECT_LE(use->calls, use->budget);
        EXPECT_LE(use->bytesHanded, use->charged);
        if (damaged.walksTheLength) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(use->stop, Exiv2InputUse::Stop::budget);
        } else {
            EXPECT_EQ(use->stop, Exiv2InputUse::Stop::none);
        }

        const auto source = ImageSource::create(path);
        ASSERT_TRUE(source);
        if (damaged.walksTheLength)
            EXPECT_EQ(source->count(), 0u);
        EXPECT_EQ(RatingImport::parseXMPRating(path, quillmere::testing::heldRoot(tmp.path())), std::nullopt);
    }
}

// Every damaged movie box structure, the one that spins without reading
// among them, is refused before Exiv2's movie parser runs: the readers see
// no image at all.
TEST(Exiv2DescriptorTest, MovieContainersAreRefusedBeforeTheirParserRuns)
{
    prepareExiv2();
    TempDir tmp;
    std::vector<std::string> files{spinningCR3()};
    for (const DamagedCR3 &damaged : damagedCR3s())
        files.push_back(damaged.bytes);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path path = tmp / ("damaged" + std::to_string(i) + ".CR3");
        quillmere::testing::writeFile(path, files[i]);
        OpenFile file(path);
        ASSERT_GE(file.fd, 0);
        EXPECT_EQ(openExiv2Image(file.fd, path), nullptr) << i;
        const auto source = ImageSource::create(path);
        if (source)
            EXPECT_EQ(source->count(), 0u) << i;
        EXPECT_EQ(RatingImport::parseXMPRating(path, quillmere::testing::heldRoot(tmp.path())), std::nullopt) << i;
    }
}

// A cancelled token stops the read at Exiv2's next call, with an error.
TEST(Exiv2DescriptorTest, ACancelledTokenStopsTheRead)
{
    prepareExiv2();
    TempDir tmp;
    const fs::path damaged = tmp / "damaged.CR3";
    quillmere::testing::writeFile(damaged, damagedCR3s().front().bytes);
    const fs::path dng = tmp / "a.dng";
    writeSpreadDNG(dng);

    for (const fs::path &path : {damaged, dng}) {
        SCOPED_TRACE(path.native());
        OpenFile file(path);
        ASSERT_GE(file.fd, 0);
        CancelToken alreadyCancelled;
        alreadyCancelled.cancel();
        EXPECT_THROW(openExiv2ImageOfAnyType(file.fd, path, &alreadyCancelled), Exiv2::Error);

        CancelToken token;
        auto image = openExiv2ImageOfAnyType(file.fd, path, &token);
        ASSERT_TRUE(image);
        const Exiv2InputUse before = *exiv2InputUse(*image);
        token.cancel();
        EXPECT_THROW(readEverything(*image), Exiv2::Error);
        const Exiv2InputUse after = *exiv2InputUse(*image);
        EXPECT_EQ(after.stop, Exiv2InputUse::Stop::cancelled);
        EXPECT_EQ(after.charged, before.charged) << "nothing more was read";
        EXPECT_EQ(after.bytesHanded, before.bytesHanded);
        EXPECT_LE(after.calls, before.calls + 2) << "every call after the first is refused too";
    }

    // The token reaches the reads of a source, too.
    CancelToken cancelled;
    cancelled.cancel();
    const auto source = ImageSource::create(dng, false, &cancelled);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->count(), 0u);
    EXPECT_EQ(ImageSource::create(dng)->count(), 1u);
}
