#include "scanning/Exiv2Descriptor.h"

#include "ScanTestSupport.h"
#include "scanning/ImageSource.h"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <fcntl.h>
#include <unistd.h>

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
