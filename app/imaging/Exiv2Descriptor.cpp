#include "imaging/Exiv2Descriptor.h"

#include "platform/FileIO.h"

#include "files/CancelToken.h"

#include <exiv2/exiv2.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace quillmere {

std::uint64_t exiv2ReadBudgetFor(std::uint64_t fileSize)
{
    const std::uint64_t ceiling = exiv2ReadBudget.ceilingBytes;
    if (fileSize >= ceiling / exiv2ReadBudget.fileMultiple)
        return ceiling;
    return std::min(ceiling, exiv2ReadBudget.fileMultiple * fileSize + exiv2ReadBudget.floorBytes);
}

namespace {

// Read-only input over an open descriptor, behaving as Exiv2's own file
// input does over a C stream as far as a file that keeps its size can tell:
// reads are buffered, a short read sets the end flag, a seek anywhere within
// the file succeeds and clears it. Unlike a stream it knows the file's size
// from the start and refuses anything past it, as Exiv2's memory input does;
// and where Exiv2 asks to map the file it gets a private copy, since a mapping
// faults once the file shrinks under it. Writing is refused.
class DescriptorIo final : public Exiv2::BasicIo {
public:
    DescriptorIo(int fd, std::string path, std::uint64_t fileSize, const CancelToken *cancel)
        : m_fd(fd), m_path(std::move(path)), m_cancel(cancel)
    {
        m_use.fileSize = fileSize;
        m_use.budget = exiv2ReadBudgetFor(fileSize);
    }

    const Exiv2InputUse &use() const { return m_use; }

    int open() override
    {
        m_open = true;
        m_position = 0;
        m_eof = false;
        m_error = false;
        return 0;
    }
    int close() override
    {
        m_open = false;
        return 0;
    }

    long write(const Exiv2::byte *, long) override { return 0; }
    long write(Exiv2::BasicIo &) override { return 0; }
    int putb(Exiv2::byte) override { return EOF; }
    void transfer(Exiv2::BasicIo &) override
    {
        throw Exiv2::Error(Exiv2::kerCallFailed, m_path, "read-only input", "transfer");
    }

    Exiv2::DataBuf read(long count) override
    {
        if (static_cast<size_t>(count) > size())
            throw Exiv2::Error(Exiv2::kerInvalidMalloc);
        // Charged before the buffer is allocated, not only before it is filled.
        charge(static_cast<std::uint64_t>(std::max(count, 0L)), "read");
        Exiv2::DataBuf buffer(count);
        const long done = readCharged(buffer.pData_, buffer.size_);
        if (done < 0)
            throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
        buffer.size_ = done;
        return buffer;
    }

    long read(Exiv2::byte *out, long count) override
    {
        charge(static_cast<std::uint64_t>(std::max(count, 0L)), "read");
        return readCharged(out, count);
    }

    int getb() override
    {
        Exiv2::byte b = 0;
        if (read(&b, 1) != 1)
            return EOF;
        return b;
    }

    int seek(int64_t offset, Position from) override
    {
        charge(0, "seek");
        int64_t base = 0;
        if (from == cur)
            base = m_position;
        else if (from == end)
            base = fileSize();
        const int64_t target = base + offset;
        if (target < 0)
            return 1;
        if (target > fileSize()) {
            m_eof = true;
            return 1;
        }
        m_position = target;
        m_eof = false;
        return 0;
    }

    Exiv2::byte *mmap(bool writeable) override
    {
        if (writeable)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_path, "read-only input", "mmap");
        if (m_copy) {
            // Exiv2 asks again for every preview it looks at; the copy holds.
            charge(0, "mmap");
            return m_copy.get();
        }
        const std::uint64_t length = m_use.fileSize;
        if (length == 0 || length > exiv2ReadBudget.copyCeilingBytes)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_path, "file too large or empty to copy", "mmap");
        charge(length, "mmap");
        auto copy = std::make_unique_for_overwrite<Exiv2::byte[]>(static_cast<std::size_t>(length));
        const ssize_t n = preadAll(copy.get(), static_cast<std::size_t>(length), 0);
        if (n < 0)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_path, std::strerror(errno), "mmap");
        if (static_cast<std::uint64_t>(n) != length)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_path, "file shrank while read", "mmap");
        m_use.bytesHanded += length;
        m_copy = std::move(copy);
        return m_copy.get();
    }
    int munmap() override { return 0; }

    long tell() const override { return static_cast<long>(m_position); }
    size_t size() const override { return static_cast<size_t>(m_use.fileSize); }
    bool isopen() const override { return m_open; }
    int error() const override { return m_error ? 1 : 0; }
    bool eof() const override { return m_eof; }
    std::string path() const override { return m_path; }

private:
    static constexpr std::size_t windowBytes = 8 * 1024;

    int64_t fileSize() const { return static_cast<int64_t>(m_use.fileSize); }

    // Every call costs at least a byte, so a loop of refused calls runs out
    // too. Once refused, the input refuses everything after.
    void charge(std::uint64_t bytes, const char *call)
    {
        ++m_use.calls;
        if (m_use.stop == Exiv2InputUse::Stop::none && m_cancel && m_cancel->isCancelled())
            m_use.stop = Exiv2InputUse::Stop::cancelled;
        const std::uint64_t cost = std::max<std::uint64_t>(bytes, 1);
        if (m_use.stop == Exiv2InputUse::Stop::none && cost > m_use.budget - m_use.charged)
            m_use.stop = Exiv2InputUse::Stop::budget;
        switch (m_use.stop) {
        case Exiv2InputUse::Stop::none: m_use.charged += cost; return;
        case Exiv2InputUse::Stop::budget: throw Exiv2::Error(Exiv2::kerCallFailed, m_path, "read budget spent", call);
        case Exiv2InputUse::Stop::cancelled: throw Exiv2::Error(Exiv2::kerCallFailed, m_path, "cancelled", call);
        }
    }

    long readCharged(Exiv2::byte *out, long count)
    {
        if (count <= 0)
            return 0;
        long done = 0;
        while (done < count && m_position < fileSize()) {
            const long wanted = static_cast<long>(std::min<int64_t>(count - done, fileSize() - m_position));
            if (!inWindow(m_position)) {
                if (wanted >= static_cast<long>(windowBytes)) {
                    // Large reads bypass the window, as a stream does.
                    const ssize_t n = preadAll(out + done, static_cast<size_t>(wanted), m_position);
                    if (n > 0) {
                        done += static_cast<long>(n);
                        m_position += n;
                    }
                    break;
                }
                if (!fill(m_position))
                    break;
            }
            const auto offset = static_cast<std::size_t>(m_position - m_windowStart);
            const long available = static_cast<long>(m_window.size() - offset);
            const long take = std::min(available, wanted);
            std::memcpy(out + done, m_window.data() + offset, static_cast<std::size_t>(take));
            done += take;
            m_position += take;
        }
        if (done < count)
            m_eof = true;
        m_use.bytesHanded += static_cast<std::uint64_t>(done);
        return done;
    }

    bool inWindow(int64_t position) const
    {
        return position >= m_windowStart && position < m_windowStart + static_cast<int64_t>(m_window.size());
    }

    ssize_t preadAll(Exiv2::byte *out, size_t count, int64_t at)
    {
        const auto got = preadFull(m_fd, out, count, static_cast<std::uint64_t>(at));
        if (!got) {
            m_error = true;
            return -1;
        }
        return static_cast<ssize_t>(*got);
    }

    // Loads the window at position, never past the size the file had; false
    // when nothing is there any more or on an error.
    bool fill(int64_t position)
    {
        const auto length = static_cast<std::size_t>(std::min<int64_t>(windowBytes, fileSize() - position));
        m_window.resize(length);
        const ssize_t n = preadAll(m_window.data(), length, position);
        m_window.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        m_windowStart = position;
        return n > 0;
    }

    int m_fd;
    std::string m_path;
    const CancelToken *m_cancel;
    Exiv2InputUse m_use;
    bool m_open = false;
    int64_t m_position = 0;
    bool m_eof = false;
    bool m_error = false;
    std::vector<Exiv2::byte> m_window;
    int64_t m_windowStart = 0;
    std::unique_ptr<Exiv2::byte[]> m_copy; // of the whole file, once Exiv2 asked to map it
};

// Exiv2's numbers for the video containers it can parse (riffvideo.hpp,
// matroskavideo.hpp, quicktimevideo.hpp, asfvideo.hpp), spelled out because
// those headers exist only in builds with video support.
bool isVideoContainerType(int type)
{
    constexpr int riff = 20, mkv = 21, qtime = 22, asf = 24;
    return type == riff || type == mkv || type == qtime || type == asf;
}

} // namespace

std::unique_ptr<Exiv2::Image> openExiv2ImageOfAnyType(int fd, const std::filesystem::path &path,
                                                      const CancelToken *cancel)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, path.native(), std::strerror(errno));
    Exiv2::BasicIo::AutoPtr input(new DescriptorIo(fd, path.native(), static_cast<std::uint64_t>(st.st_size), cancel));
    auto image = Exiv2::ImageFactory::open(input);
    return std::unique_ptr<Exiv2::Image>(image.release());
}

std::unique_ptr<Exiv2::Image> openExiv2Image(int fd, const std::filesystem::path &path, const CancelToken *cancel)
{
    auto image = openExiv2ImageOfAnyType(fd, path, cancel);
    // Exiv2's video parsers take containers such as a .CR3 for films, and a
    // damaged box count sends them spinning for seconds without reading a
    // byte, beyond the reach of any read budget.
    if (image && isVideoContainerType(image->imageType()))
        return nullptr;
    return image;
}

std::optional<Exiv2InputUse> exiv2InputUse(const Exiv2::Image &image)
{
    if (const auto *input = dynamic_cast<const DescriptorIo *>(&image.io()))
        return input->use();
    return std::nullopt;
}

} // namespace quillmere
