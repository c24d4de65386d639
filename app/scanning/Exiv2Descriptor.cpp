/*
 * Lets Exiv2 parse an image through a descriptor that is already open. openExiv2Image wraps the
 * descriptor in an input object and hands that to Exiv2's factory, which calls back into it to
 * read, seek or map. The object keeps its own position and reads with pread, so the descriptor's
 * offset is neither used nor moved. Small reads are served from a window of 8192 bytes, and large
 * ones go straight to the caller's buffer.
 */
#include "scanning/Exiv2Descriptor.h"

#include <exiv2/exiv2.hpp>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quillmere {

namespace {

// Read-only input over an open descriptor, behaving as Exiv2's own file
// input does over a C stream: reads are buffered, a short read sets the end
// flag, a seek anywhere from the start on succeeds and clears it, and the
// whole file can be mapped. Writing is refused.
class DescriptorIo final : public Exiv2::BasicIo {
public:
    DescriptorIo(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~DescriptorIo() override { unmap(); }

    // Rewinds and clears both flags, as opening a file afresh would. The window is kept, so the
    // next read may be served from it.
    int open() override
    {
        unmap();
        m_open = true;
        m_position = 0;
        m_eof = false;
        m_error = false;
        return 0;
    }
    // Only the mapping is released; the descriptor stays open because the caller owns it.
    int close() override
    {
        const int unmapped = unmap();
        m_open = false;
        return unmapped;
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
        // Checked before the buffer is allocated, so a damaged length field that asks for more
        // than the file holds costs no memory.
        if (static_cast<size_t>(count) > size())
            throw Exiv2::Error(Exiv2::kerInvalidMalloc);
        Exiv2::DataBuf buffer(count);
        const long done = read(buffer.pData_, buffer.size_);
        if (done < 0)
            throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
        // Trims the buffer to what arrived: asking for 50 bytes when 10 are left gives a size of
        // 10.
        buffer.size_ = done;
        return buffer;
    }

    // Copies from the window and reloads it whenever the position leaves it. With bytes 0 to 8191
    // loaded, a read of 500 at position 8000 first takes 192 bytes, then loads a window at 8192
    // and takes the other 308.
    long read(Exiv2::byte *out, long count) override
    {
        if (count <= 0)
            return 0;
        long done = 0;
        while (done < count) {
            if (!inWindow(m_position)) {
                const long left = count - done;
                if (left >= static_cast<long>(windowBytes)) {
                    // Large reads bypass the window, as a stream does.
                    const ssize_t n = preadAll(out + done, static_cast<size_t>(left), m_position);
                    if (n < 0)
                        break;
                    done += static_cast<long>(n);
                    m_position += n;
                    if (n < left)
                        m_eof = true;
                    return done;
                }
                if (!fill(m_position))
                    break;
            }
            const auto offset = static_cast<std::size_t>(m_position - m_windowStart);
            const long available = static_cast<long>(m_window.size() - offset);
            const long take = std::min(available, count - done);
            std::memcpy(out + done, m_window.data() + offset, static_cast<std::size_t>(take));
            done += take;
            m_position += take;
        }
        // A failed pread also ends here, so the end flag alone does not prove the end of the file;
        // error() tells the two apart.
        if (done < count)
            m_eof = true;
        return done;
    }

    int getb() override
    {
        Exiv2::byte b = 0;
        if (read(&b, 1) != 1)
            return EOF;
        // The byte is unsigned, so 0xFF comes back as 255 and cannot be mistaken for EOF.
        return b;
    }

    int seek(int64_t offset, Position from) override
    {
        int64_t base = 0;
        if (from == cur)
            base = m_position;
        else if (from == end)
            base = static_cast<int64_t>(fileSize());
        // In a file of 100 bytes, an offset of -10 from the end gives 90. A target past the end is
        // accepted, and the next read there finds nothing and sets the end flag again.
        const int64_t target = base + offset;
        if (target < 0 || (from == end && fileSize() < 0))
            return -1;
        m_position = target;
        m_eof = false;
        return 0;
    }

    Exiv2::byte *mmap(bool writeable) override
    {
        if (writeable)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_path, "read-only input", "mmap");
        // Only one mapping is tracked, so a new one replaces the last, and a pointer from an
        // earlier call is no longer valid.
        if (unmap() != 0)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_path, std::strerror(errno), "munmap");
        const off_t length = fileSize();
        if (length < 0)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_path, std::strerror(errno), "mmap");
        // An empty file ends in the throw below, because mmap refuses a length of zero.
        void *mapped = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, m_fd, 0);
        if (mapped == MAP_FAILED)
            throw Exiv2::Error(Exiv2::kerCallFailed, m_path, std::strerror(errno), "mmap");
        m_mapped = mapped;
        m_mappedLength = static_cast<size_t>(length);
        return static_cast<Exiv2::byte *>(mapped);
    }
    int munmap() override { return unmap(); }

    long tell() const override { return static_cast<long>(m_position); }
    size_t size() const override { return static_cast<size_t>(fileSize()); }
    bool isopen() const override { return m_open; }
    int error() const override { return m_error ? 1 : 0; }
    bool eof() const override { return m_eof; }
    std::string path() const override { return m_path; }

private:
    static constexpr std::size_t windowBytes = 8 * 1024;

    off_t fileSize() const
    {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0)
            return -1;
        return st.st_size;
    }

    // An empty window contains no position, so the first read has to load one.
    bool inWindow(int64_t position) const
    {
        return position >= m_windowStart && position < m_windowStart + static_cast<int64_t>(m_window.size());
    }

    // Repeats pread until count is met, the file ends or an error occurs. An error after some
    // bytes still returns those bytes and leaves m_error set; -1 means that nothing was read.
    ssize_t preadAll(Exiv2::byte *out, size_t count, int64_t at)
    {
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(m_fd, out + done, count - done, static_cast<off_t>(at + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                m_error = true;
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    // Loads the window at position; false at the end of the file or on an error.
    bool fill(int64_t position)
    {
        m_window.resize(windowBytes);
        const ssize_t n = preadAll(m_window.data(), windowBytes, position);
        // Shrinks the window to the bytes really read, so leftovers behind a short last block are
        // not served as file data. After a failure it is empty.
        m_window.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        m_windowStart = position;
        return n > 0;
    }

    int unmap()
    {
        if (!m_mapped)
            return 0;
        const int result = ::munmap(m_mapped, m_mappedLength) == 0 ? 0 : 1;
        // Cleared even when munmap fails, so the destructor does not try the same mapping again.
        m_mapped = nullptr;
        m_mappedLength = 0;
        return result;
    }

    int m_fd;
    std::string m_path;
    bool m_open = false;
    int64_t m_position = 0;
    bool m_eof = false;
    // Set by a failed pread and cleared only by open(); a seek leaves it alone.
    bool m_error = false;
    std::vector<Exiv2::byte> m_window;
    int64_t m_windowStart = 0;
    void *m_mapped = nullptr;
    size_t m_mappedLength = 0;
};

} // namespace

std::unique_ptr<Exiv2::Image> openExiv2Image(int fd, const std::filesystem::path &path)
{
    // Ownership of the input passes into the factory and on to the image. The image keeps reading
    // through fd, so fd must stay open for as long as the image is used.
    Exiv2::BasicIo::AutoPtr input(new DescriptorIo(fd, path.native()));
    auto image = Exiv2::ImageFactory::open(input);
    return std::unique_ptr<Exiv2::Image>(image.release());
}

} // namespace quillmere
