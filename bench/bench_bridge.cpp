// The DCC bridge on loopback: material_ready frames delivered to a client that reads them,
// and the hello -> ack round trip. See bench/README.md.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <QtGlobal>

#include "qor/server/bridge.h"
#include "tests/support/bridge_client.h"

namespace {

using namespace std::chrono_literals;
using qor::server::BridgeServer;
using Clock = std::chrono::steady_clock;

// Drops Qt's messages so that writing log lines does not distort the timings. The handler is
// process-wide and stays installed for the benchmarks that run later.
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// A texture set as the cache manager hands it over: every channel of the rule table.
qor::core::TextureSet typical_textures()
{
    qor::core::TextureSet textures;
    const std::string folder = "/home/artist/.cache/Qorvane/qor/materials/WoodFloor043_2K/textures/";
    for (const char* role : {"diffuse", "roughness", "glossiness", "metalness", "normal", "displacement",
                             "emission", "opacity", "ao"})
        textures[role] = folder + "WoodFloor043_2K-JPG_" + role + ".jpg";
    return textures;
}

// Reads whatever arrives and counts whole frames by their headers.
class FrameCounter {
public:
    // Borrows the descriptor and never closes it, so the socket's owner has to outlive this
    // object.
    explicit FrameCounter(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~FrameCounter()
    {
        // The thread looks at this flag between polls, so the join waits for about 50 ms at most
        // when no data arrives.
        m_stop = true;
        m_thread.join();
    }
    std::uint64_t frames() const { return m_frames.load(); }
    // True as soon as n frames are counted, at once for n = 0, and false after the timeout. It
    // yields instead of sleeping because the caller's elapsed time includes this wait.
    bool wait_for(std::uint64_t n, std::chrono::milliseconds timeout) const
    {
        const auto deadline = Clock::now() + timeout;
        while (m_frames.load() < n) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    void run()
    {
        std::vector<char> buffer(1 << 20);
        std::string pending;
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            // A timeout (0) and an error (-1) both lead back to the check of m_stop.
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            // 0 means the other side closed the connection and a negative value is an error. The
            // thread ends, but the count so far stays readable.
            if (got <= 0)
                return;
            pending.append(buffer.data(), static_cast<std::size_t>(got));
            // Offset of the first byte not yet counted. Whole frames are erased together after the
            // loop, which saves shifting the rest of the string once per frame.
            std::size_t at = 0;
            std::uint64_t whole = 0;
            // A frame is a 4-byte big-endian length, which does not count itself, and then the
            // payload. With 300 bytes pending, a header of 00 00 01 02 means 258, so at moves to
            // 262. If the next header says 100, only 34 of its bytes are there, and the last 38
            // bytes wait for the next recv.
            while (pending.size() - at >= 4) {
                const auto* h = reinterpret_cast<const unsigned char*>(pending.data() + at);
                // The first byte is widened before the shift, because 0x80 or more shifted by 24
                // would not fit in an int.
                const std::size_t length = (std::size_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
                if (pending.size() - at - 4 < length)
                    break;
                at += 4 + length;
                ++whole;
            }
            pending.erase(0, at);
            m_frames += whole;
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_frames{0};
    // Declared last because members are initialised in this order: the thread starts at once and
    // uses the descriptor, the flag and the counter.
    std::thread m_thread;
};

void BM_MaterialReadyFrames(benchmark::State& state)
{
    qInstallMessageHandler(quiet);
    BridgeServer server(0);
    server.start();
    qor::test::BridgeTestClient client(server.port());
    client.hello("houdini");
    // Takes the reply to the hello off the socket before the counter starts, or it would be
    // counted as a material frame.
    client.read_frame();
    FrameCounter counter(client.fd());

    const auto textures = typical_textures();
    const qor::core::Json metadata = {{"name", "Wood Floor 043"}, {"category", "Wood"}, {"resolution", "2K"}};
    const std::string usda = "/home/artist/.cache/Qorvane/qor/materials/WoodFloor043_2K/WoodFloor043_2K.usda";
    const std::string mtlx = "/home/artist/.cache/Qorvane/qor/materials/WoodFloor043_2K/WoodFloor043_2K.mtlx";

    std::uint64_t sent = 0;
    const auto began = Clock::now();
    for (auto _ : state) {
        if (!server.send_material("houdini", "WoodFloor043", usda, mtlx, textures, metadata))
            state.SkipWithError("send failed");
        ++sent;
    }
    // Sending can run ahead of reading, so the clock behind frames_per_s stops only when the last
    // frame has been counted. The library's own time covers the send loop alone.
    if (!counter.wait_for(sent, 30s))
        state.SkipWithError("frames went missing");
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.counters["frames_per_s"] = static_cast<double>(sent) / seconds;  // sent and read
    // A message rebuilt only to learn its encoded size. It leaves out glossiness and so carries 8
    // of the 9 textures.
    qor::core::Json shader_textures = qor::core::Json::object();
    for (const auto& [role, path] : textures) {
        if (role != "glossiness")
            shader_textures[role] = path;
    }
    state.counters["frame_bytes"] = static_cast<double>(
        qor::server::encode_message(
            qor::server::Message(qor::server::Command::MATERIAL_READY,
                                 {{"material_id", "WoodFloor043"}, {"usda_path", usda}, {"mtlx_path", mtlx},
                                  {"textures", shader_textures}, {"metadata", metadata}}))
            .size());
    // No iteration count is fixed, so the library may call this function several times with
    // growing counts, and the line is printed for each run.
    std::printf("material_ready: %.0f frames/s delivered and read\n", static_cast<double>(sent) / seconds);
    server.stop();
}
// Wall time, because part of the work happens on other threads, which the benchmark thread's
// processor time leaves out.
BENCHMARK(BM_MaterialReadyFrames)->UseRealTime();

void BM_HelloAckRoundTrip(benchmark::State& state)
{
    qInstallMessageHandler(quiet);
    BridgeServer server(0);
    server.start();
    qor::test::BridgeTestClient client(server.port());
    // Turns off Nagle's algorithm on the client's side, so a small hello is sent at once instead
    // of waiting for earlier data to be acknowledged.
    const int nodelay = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    std::vector<double> micros;
    // Room for 1,048,576 samples, so that the vector does not reallocate in the middle of the
    // measurement.
    micros.reserve(1 << 20);
    for (auto _ : state) {
        const auto began = Clock::now();
        client.hello("houdini");
        if (!client.read_frame())
            state.SkipWithError("no ack");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    // The percentiles below index into the samples and need at least one.
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    const double median = micros[micros.size() / 2];
    // With 200 samples this is index 198, and with a single sample index 0. The median above takes
    // the upper middle value when the count is even.
    const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    std::printf("hello -> ack: median %.1f us, p99 %.1f us over %zu round trips\n", median, p99, micros.size());
    server.stop();
}
BENCHMARK(BM_HelloAckRoundTrip)->UseRealTime();

void BM_EncodeMaterialReady(benchmark::State& state)
{
    qor::core::Json textures = qor::core::Json::object();
    for (const auto& [role, path] : typical_textures())
        textures[role] = path;
    // Built once outside the loop, so only the encoding is timed, without any socket.
    // DoNotOptimize keeps the compiler from dropping the unused result.
    const qor::server::Message msg(qor::server::Command::MATERIAL_READY,
                                   {{"material_id", "WoodFloor043"}, {"usda_path", "/a/b.usda"},
                                    {"mtlx_path", "/a/b.mtlx"}, {"textures", textures},
                                    {"metadata", {{"name", "Wood Floor 043"}, {"category", "Wood"}}}});
    for (auto _ : state)
        benchmark::DoNotOptimize(qor::server::encode_message(msg));
}
BENCHMARK(BM_EncodeMaterialReady);

}  // namespace

// Supplies the whole main function and leaves no place for set-up, which is why the benchmarks
// that start a server install the message handler themselves.
BENCHMARK_MAIN();
