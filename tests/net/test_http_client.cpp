/*
 * Runs the HTTP client against HttpFake servers on this machine and checks both what the caller
 * gets and what reached the server. A test registers replies by method and path, builds a request
 * with get(), calls fetch() or stream(), and then looks at the response or at the recorded
 * requests. An error status comes back as an ordinary response, while refused addresses,
 * time-outs, cancellation and broken bodies are thrown as HttpError, which error_kind() turns into
 * a value to compare. Settings from the environment are held in ScopedEnv, so they end with their
 * test.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/net/http_client.h"
#include "tests/support/http_fake.h"

using qor::net::fetch;
using qor::net::HttpError;
using qor::net::Request;
using qor::net::Response;
using qor::test::FakeReply;
using qor::test::HttpFake;

namespace {

// Both limits are five seconds, so a reply that never comes ends the test with a time-out and does
// not hang it. Tests about timing set their own limits on the returned request.
Request get(const std::string& url)
{
    Request request;
    request.url = url;
    request.connect_timeout = 5;
    request.read_timeout = 5;
    return request;
}

// Runs the call and returns the kind of HttpError it threw; fails the test when it threw nothing.
template <typename F>
HttpError::Kind error_kind(F&& call, std::string* message = nullptr)
{
    // Only HttpError is caught. An exception of another type leaves this function and fails the
    // test by itself.
    try {
        call();
    } catch (const HttpError& e) {
        if (message != nullptr)
            *message = e.what();
        return e.kind();
    }
    ADD_FAILURE() << "no HttpError was thrown";
    // This value only completes the function. The failure is already recorded, so a caller that
    // expects InvalidRequest does not pass by accident.
    return HttpError::Kind::InvalidRequest;
}

// Sets an environment variable for the length of a scope and then restores what was there before.
// A variable that did not exist is removed again, not left behind empty, because programs can tell
// the two apart.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        // The old value is copied before setenv runs, since the pointer from getenv may no longer
        // be valid once the variable is changed.
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object. The string literals used here
    // do.
    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace

TEST(HttpClient, GetKeepsStatusReasonHeadersAndSendsRequestHeaders)
{
    HttpFake fake;
    FakeReply reply = FakeReply::json(R"({"ok": true})");
    reply.headers.emplace_back("X-QOR-Server-Time", "1700000000");
    // The reply is registered by path alone. The query in the request below does not take part in
    // the match and is read back through param().
    fake.on("GET", "/v1/thing", reply);

    Request request = get(fake.url("/v1/thing?offset=0&limit=500"));
    request.headers = {{"X-QOR-Client-ID", "abc"}, {"User-Agent", "QOR/2.3.0"}};
    const Response response = fetch(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.body, R"({"ok": true})");
    // The server sent this header as X-QOR-Server-Time, so the lookup must ignore upper and lower
    // case.
    EXPECT_EQ(response.header("x-qor-server-time"), "1700000000");
    EXPECT_EQ(response.url, fake.url("/v1/thing?offset=0&limit=500"));

    const auto seen = fake.requests("/v1/thing");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].param("limit"), "500");
    EXPECT_EQ(seen[0].header("X-QOR-Client-ID"), "abc");
    EXPECT_EQ(seen[0].header("User-Agent"), "QOR/2.3.0");
}

TEST(HttpClient, ErrorStatusIsAReplyAndRaiseForStatusWordsIt)
{
    HttpFake fake;
    fake.on("GET", "/missing", FakeReply::text("gone away", 404));
    fake.on("GET", "/broken", FakeReply::text("oops", 503));

    const Response missing = fetch(get(fake.url("/missing")));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "gone away");
    // The text joins status, reason and address. A 404 is worded as a client error, and the 503
    // below as a server error.
    EXPECT_EQ(qor::net::status_error_text(missing), "404 Client Error: Not Found for url: " + fake.url("/missing"));

    const Response broken = fetch(get(fake.url("/broken")));
    try {
        qor::net::raise_for_status(broken);
        FAIL() << "no error for 503";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Status);
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(std::string(e.what()), "503 Server Error: Service Unavailable for url: " + fake.url("/broken"));
    }
    // A response filled in by hand is enough here, because raise_for_status() judges the response
    // it is given and needs no server.
    Response fine;
    fine.status = 204;
    EXPECT_NO_THROW(qor::net::raise_for_status(fine));
}

TEST(HttpClient, PostSendsBodyAndHeaders)
{
    HttpFake fake;
    fake.on("POST", "/api/generate", FakeReply::json(R"({"response": "wood"})"));
    Request request = get(fake.url("/api/generate"));
    request.method = "POST";
    // 3 << 20 is 3145728 bytes.
    request.body = std::string(3 << 20, 'x');  // large enough that a client might wait for 100-continue
    request.headers = {{"Content-Type", "application/json"}};

    const Response response = fetch(request);
    EXPECT_EQ(response.status, 200);
    const auto seen = fake.requests("/api/generate");
    ASSERT_EQ(seen.size(), 1u);
    // Comparing sizes keeps a failure readable, as comparing the bodies would print megabytes.
    EXPECT_EQ(seen[0].body.size(), request.body.size());
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST(HttpClient, FollowsRedirectsUpToTheLimit)
{
    HttpFake fake;
    // /hop/N redirects to /hop/N-1 (relative), /hop/0 answers.
    fake.on("GET", "/hop/0", FakeReply::text("arrived"));
    // Odd steps answer with 302 and even ones with 301, so the chain mixes both. The target is a
    // bare number: "9" resolved against /hop/10 gives /hop/9.
    for (int i = 1; i <= 11; ++i)
        fake.on("GET", "/hop/" + std::to_string(i), FakeReply::redirect(std::to_string(i - 1), i % 2 ? 302 : 301));

    const Response ten = fetch(get(fake.url("/hop/10")));
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.body, "arrived");
    // The response carries the address that finally answered, not the one that was asked for.
    EXPECT_EQ(ten.url, fake.url("/hop/0"));

    // /hop/10 needs ten redirects and passes, /hop/11 needs eleven and fails, so the limit is
    // exactly ten.
    EXPECT_EQ(error_kind([&] { fetch(get(fake.url("/hop/11"))); }), HttpError::Kind::TooManyRedirects);

    Request no_follow = get(fake.url("/hop/1"));
    no_follow.follow_redirects = false;
    const Response first = fetch(no_follow);
    EXPECT_EQ(first.status, 302);
    // When redirects are not followed, the 302 is an ordinary reply and its Location stays as the
    // server sent it, not resolved to a full address.
    EXPECT_EQ(first.header("Location"), "0");
}

TEST(HttpClient, SeeOtherTurnsPostIntoGet)
{
    HttpFake fake;
    fake.on("POST", "/form", FakeReply::redirect("/result", 303));
    fake.on("GET", "/result", FakeReply::text("done"));
    Request request = get(fake.url("/form"));
    request.method = "POST";
    request.body = "a=1";
    // A 303 tells the client to fetch the target with GET. Only GET is registered for /result, so
    // a repeated POST would not receive this body.
    EXPECT_EQ(fetch(request).body, "done");
    const auto seen = fake.requests("/result");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The form data must not travel on with the GET that replaces the POST.
    EXPECT_TRUE(seen[0].body.empty());
}

TEST(HttpClient, RedirectsToOtherSchemesAreRefused)
{
    HttpFake fake;
    fake.on("GET", "/to-file", FakeReply::redirect("file:///etc/passwd"));
    fake.on("GET", "/to-ftp", FakeReply::redirect("ftp://127.0.0.1/x"));
    fake.on("GET", "/to-gopher", FakeReply::redirect("gopher://127.0.0.1:70/"));

    // These addresses start as permitted http and turn to another scheme only in the redirect, so
    // checking the first URL alone would miss them. The next loop gives such schemes directly.
    for (const char* path : {"/to-file", "/to-ftp", "/to-gopher"})
        EXPECT_EQ(error_kind([&] { fetch(get(fake.url(path))); }), HttpError::Kind::Refused) << path;
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "dict://127.0.0.1:11211/stat"})
        EXPECT_EQ(error_kind([&] { fetch(get(url)); }), HttpError::Kind::Refused) << url;
    // Text that is no URL at all counts as an invalid request, which callers can tell apart from a
    // refused scheme.
    EXPECT_EQ(error_kind([&] { fetch(get("not a url")); }), HttpError::Kind::InvalidRequest);
}

TEST(HttpClient, OriginHeadersStayWithTheFirstHost)
{
    HttpFake first;
    HttpFake other;
    other.on("GET", "/pack.zip", FakeReply::text("pack"));
    first.on("GET", "/same", FakeReply::redirect("/pack.zip"));
    first.on("GET", "/pack.zip", FakeReply::text("pack"));
    // Another port on this machine, and another host name for this very server.
    first.on("GET", "/away", FakeReply::redirect(other.url("/pack.zip")));
    // This is the same server and port under another name. The token must still be dropped, so
    // hosts are compared by name and not by the address they lead to.
    first.on("GET", "/renamed", FakeReply::redirect("http://localhost:" + std::to_string(first.port()) + "/pack.zip"));
    // After one step to a foreign host the token stays away, even when the chain returns to the
    // host it was meant for.
    first.on("GET", "/away-and-back", FakeReply::redirect(other.url("/back")));
    other.on("GET", "/back", FakeReply::redirect(first.url("/pack.zip")));

    const auto signed_request = [](const std::string& url) {
        Request request = get(url);
        request.headers = {{"User-Agent", "plain"}, {"X-Plain", "1"}};
        // User-Agent stands in both lists. On the first host the origin value wins, and after
        // leaving it the plain value is sent, so the header changes but does not vanish.
        request.origin_headers = {{"X-QOR-Token", "secret"}, {"User-Agent", "QOR/2.3.0"}};
        return request;
    };

    EXPECT_EQ(fetch(signed_request(first.url("/same"))).body, "pack");
    auto seen = first.requests("/pack.zip");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-QOR-Token"), "secret");
    EXPECT_EQ(seen[0].header("User-Agent"), "QOR/2.3.0");

    for (const char* path : {"/away", "/renamed", "/away-and-back"}) {
        // The records still hold requests from the step before, which carried the token rightly
        // and would fail the checks below.
        first.clear_requests();
        other.clear_requests();
        EXPECT_EQ(fetch(signed_request(first.url(path))).body, "pack") << path;
        std::vector<qor::test::RecordedRequest> later = other.requests();
        // The request to the starting path may carry the token, so it is skipped. Every later one
        // is collected: for /away-and-back that is /back on the other server and /pack.zip on the
        // first.
        for (const auto& r : first.requests())
            if (r.path != path)
                later.push_back(r);
        // Without this stop an empty list would pass the loop below without a single check.
        ASSERT_FALSE(later.empty()) << path;
        for (const auto& r : later) {
            EXPECT_FALSE(r.header("X-QOR-Token")) << path << " leaked the token to " << r.target;
            EXPECT_EQ(r.header("User-Agent"), "plain") << path;
            EXPECT_EQ(r.header("X-Plain"), "1") << path;
        }
    }
}

TEST(HttpClient, ReadTimeoutBoundsEachWaitNotTheWholeTransfer)
{
    HttpFake fake;
    FakeReply steady = FakeReply::text(std::string(20, 'a'));
    // Twenty characters in pieces of two make ten pieces.
    steady.chunk_size = 2;
    steady.chunk_delay = std::chrono::milliseconds(150);  // 1.5 s in all, 150 ms per wait
    fake.on("GET", "/steady", steady);
    FakeReply silent = FakeReply::text("late");
    silent.delay_before = std::chrono::milliseconds(4000);
    fake.on("GET", "/silent", silent);
    FakeReply stalls = FakeReply::text(std::string(10, 'b'));
    stalls.chunk_size = 5;
    // Five characters arrive, then nothing for four seconds, so this reply times out in the middle
    // of its body, while /silent times out with no reply at all.
    stalls.chunk_delay = std::chrono::milliseconds(4000);
    fake.on("GET", "/stalls", stalls);

    Request request = get(fake.url("/steady"));
    // One second lies between the 150 ms of a single wait and the 1.5 s of the whole transfer. A
    // limit on the total would fail the steady reply.
    request.read_timeout = 1.0;
    EXPECT_EQ(fetch(request).body, std::string(20, 'a'));

    for (const char* path : {"/silent", "/stalls"}) {
        request.url = fake.url(path);
        std::string message;
        EXPECT_EQ(error_kind([&] { fetch(request); }, &message), HttpError::Kind::Timeout) << path;
        EXPECT_NE(message.find("Read timed out"), std::string::npos) << message;
    }
}

TEST(HttpClient, CancelStopsAStalledTransfer)
{
    HttpFake fake;
    FakeReply stalls = FakeReply::text(std::string(10, 'b'));
    stalls.chunk_size = 5;
    stalls.chunk_delay = std::chrono::seconds(20);
    fake.on("GET", "/stalls", stalls);

    std::atomic<bool> stop{false};
    Request request = get(fake.url("/stalls"));
    // Both the pause of 20 s and this limit of 60 s are far longer than the 300 ms until the flag
    // is set, so cancelling is what ends the call.
    request.read_timeout = 60;
    // The flag is atomic because the stopper thread writes it while the transfer reads it.
    request.cancelled = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    std::string received;
    const auto kind = error_kind([&] { qor::net::stream(request, [&](std::string_view c) { received.append(c); }); });
    // The thread refers to the local flag and must be joined before either is destroyed.
    // error_kind() reports a missing error without leaving the test, so this line is reached in
    // that case too.
    stopper.join();
    EXPECT_EQ(kind, HttpError::Kind::Cancelled);
    // The first piece arrived before the stop and stays delivered. Cancelling does not take back
    // what the receiver already has.
    EXPECT_EQ(received, "bbbbb");
}

TEST(HttpClient, HostileBodies)
{
    HttpFake fake;
    FakeReply huge = FakeReply::text(std::string(200000, 'h'));
    fake.on("GET", "/huge", huge);
    FakeReply cut = FakeReply::text("only part");
    // Nine bytes are sent where 1000 are announced. The client must report this, or a caller would
    // take the fragment for the whole body.
    cut.announced_length = 1000;
    fake.on("GET", "/cut", cut);
    FakeReply bad_length = FakeReply::text("hello");
    // A length that is no number breaks the protocol and is reported as such, not treated as a
    // missing length.
    bad_length.raw_content_length = "abc";
    fake.on("GET", "/bad-length", bad_length);

    Request request = get(fake.url("/huge"));
    request.max_body_bytes = 100000;
    EXPECT_EQ(error_kind([&] { fetch(request); }), HttpError::Kind::TooLarge);
    // The limit itself is still allowed: 200000 bytes pass with a limit of 200000.
    request.max_body_bytes = 200000;
    EXPECT_EQ(fetch(request).body.size(), 200000u);

    EXPECT_EQ(error_kind([&] { fetch(get(fake.url("/cut"))); }), HttpError::Kind::Truncated);
    EXPECT_EQ(error_kind([&] { fetch(get(fake.url("/bad-length"))); }), HttpError::Kind::Protocol);
}

TEST(HttpClient, ConnectionFailuresAndBadHeaders)
{
    int dead_port = 0;
    {
        // The server lives only inside this block. Afterwards its port number is known but nothing
        // listens there, so connecting fails at once.
        HttpFake gone;
        dead_port = gone.port();
    }
    std::string message;
    EXPECT_EQ(error_kind([&] { fetch(get("http://127.0.0.1:" + std::to_string(dead_port) + "/")); }, &message),
              HttpError::Kind::Connect);
    EXPECT_NE(message.find("127.0.0.1"), std::string::npos);

    HttpFake fake;
    // A line break in a value would let "X-Injected: 1" become a header of its own. Blanks, colons
    // and empty names would likewise change how the line is read.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Evil", "a\r\nX-Injected: 1"}, {"X-Evil", "a\nb"}, {"Bad Name", "v"}, {"Bad:Name", "v"}, {"", "v"}}) {
        Request request = get(fake.url("/"));
        request.headers = {{name, value}};
        EXPECT_EQ(error_kind([&] { fetch(request); }), HttpError::Kind::InvalidRequest) << name;
    }
    // None of the bad requests reached the server, so they are refused before anything is sent.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpClient, StreamDeliversBoundedChunksAndKeepsErrorBodiesApart)
{
    HttpFake fake;
    std::string payload(300000, '\0');
    // The pattern runs through all 256 byte values, zero included, before it repeats: index 37
    // gives 259, which is stored as 3. Lost bytes, or a body cut at a zero byte, would show.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    fake.on("GET", "/pack", FakeReply{200, {}, payload});
    fake.on("GET", "/denied", FakeReply::text("nope", 403));

    std::string received;
    std::size_t largest = 0;
    int heads = 0;
    const Response ok = qor::net::stream(
        get(fake.url("/pack")),
        [&](std::string_view chunk) {
            // Keeps the largest piece seen, to check below that the client never hands over more
            // than MAX_CHUNK at once.
            largest = std::max(largest, chunk.size());
            received.append(chunk);
        },
        [&](const Response& head) {
            ++heads;
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.header("Content-Length"), "300000");
            // The head must arrive before the first byte of the body, so that a receiver can
            // decide on it in time.
            EXPECT_TRUE(received.empty());
            return true;
        });
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(received, payload);
    EXPECT_LE(largest, qor::net::MAX_CHUNK);

    received.clear();
    const Response denied = qor::net::stream(get(fake.url("/denied")), [&](std::string_view c) { received.append(c); });
    EXPECT_EQ(denied.status, 403);
    // The body of an error goes into the response and not to the receiver, so a caller that saves
    // a download does not store the error text as the file.
    EXPECT_EQ(denied.body, "nope");
    EXPECT_TRUE(received.empty());

    // Leaving after the head: no body, no error.
    const Response head_only = qor::net::stream(
        get(fake.url("/pack")), [&](std::string_view c) { received.append(c); }, [](const Response&) { return false; });
    EXPECT_EQ(head_only.status, 200);
    EXPECT_TRUE(received.empty());

    // An error of the receiver reaches the caller unchanged.
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Refused is a local type unknown to the client, so catching it here proves that the error was
    // not wrapped or replaced on its way out.
    EXPECT_THROW(qor::net::stream(get(fake.url("/pack")), [](std::string_view) { throw Refused("larger than expected"); }),
                 Refused);

    // A receiver may itself fetch on the same thread.
    std::string nested;
    qor::net::stream(get(fake.url("/pack")), [&](std::string_view) {
        // The receiver runs once for each piece, but only the first call starts the inner request.
        // The outer transfer must then go on undisturbed.
        if (nested.empty())
            nested = fetch(get(fake.url("/denied"))).body;
    });
    EXPECT_EQ(nested, "nope");
}

TEST(HttpClient, LoopbackOnlyRefusesOtherAddresses)
{
    HttpFake fake;
    fake.on("GET", "/x", FakeReply::text("here"));
    ScopedEnv only("QOR_LOOPBACK_ONLY", "1");
    const std::string port = std::to_string(fake.port());

    // Judged by address: a mapped name reaching 127.0.0.1 is fine, localhost too.
    Request mapped = get("http://catalog.qor-test:" + port + "/x");
    // The entry has the form host:port:address and gives the name an address without a lookup,
    // which allows made-up names here.
    mapped.resolve = {"catalog.qor-test:" + port + ":127.0.0.1"};
    EXPECT_EQ(fetch(mapped).body, "here");
    EXPECT_EQ(fetch(get("http://localhost:" + port + "/x")).body, "here");

    // 0.0.0.0 and :: would reach this machine; they must still be refused as not loopback.
    Request mapped_away = get("http://elsewhere.qor-test:" + port + "/x");
    mapped_away.resolve = {"elsewhere.qor-test:" + port + ":0.0.0.0"};
    // The third request hides the address behind a mapped name, so judging the text of the URL
    // alone would let it through.
    for (const Request& request : {get("http://0.0.0.0:" + port + "/x"), get("http://[::]:" + port + "/x"), mapped_away})
        EXPECT_EQ(error_kind([&] { fetch(request); }), HttpError::Kind::Refused) << request.url;
    // A name nobody mapped is refused before any lookup.
    EXPECT_EQ(error_kind([&] { fetch(get("http://unmapped.qor-test:" + port + "/x")); }), HttpError::Kind::Refused);

    // A redirect counts like a first request.
    fake.on("GET", "/jump", FakeReply::redirect("http://0.0.0.0:" + port + "/x"));
    EXPECT_EQ(error_kind([&] { fetch(get(fake.url("/jump"))); }), HttpError::Kind::Refused);
    // The two requests are the permitted ones at the top of the test. A refused one that had
    // connected all the same would raise the count.
    EXPECT_EQ(fake.requests("/x").size(), 2u);
}

TEST(HttpClient, ProxiesAreNotUsedForLoopback)
{
    HttpFake fake;
    fake.on("GET", "/x", FakeReply::text("direct"));
    // This proxy address does not belong to the fake server, so a request sent through it would
    // not bring back "direct".
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:9/");
    // Overwriting no_proxy keeps an exception list from the surrounding environment from being the
    // reason the request goes direct.
    ScopedEnv no_proxy("no_proxy", "");
    EXPECT_EQ(fetch(get(fake.url("/x"))).body, "direct");
}

TEST(HttpClient, ThreadsUseTheirOwnHandles)
{
    HttpFake fake;
    // The server sends the tag back, so each thread can tell whether it received the answer to its
    // own question.
    fake.on("GET", "/n", [](const qor::test::RecordedRequest& r) { return FakeReply::text(r.param("i").value_or("")); });
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is copied because the loop goes on changing it. Everything else is
        // shared by reference and lives until the threads are joined.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Tags never repeat: thread 2 uses 200 to 219 and thread 3 starts at 300. A reply
                // that went to the wrong thread therefore cannot match.
                const std::string tag = std::to_string(t * 100 + i);
                if (fetch(get(fake.url("/n?i=" + tag))).body == tag)
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Six threads with twenty requests each make 120. The count is read only after all threads
    // have ended.
    EXPECT_EQ(good.load(), 120);
}

TEST(HttpClient, UrlParts)
{
    // Port 0 means that the URL names no port, not that the default was filled in. An explicit 443
    // is kept. Host names come back in lower case, without user data and without the brackets of
    // an IPv6 address.
    const struct {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
    } cases[] = {
        {"https://API.Example.com/v1/x?y=1", "https", "api.example.com", 0},
        {"http://127.0.0.1:8080/", "http", "127.0.0.1", 8080},
        {"https://user:pw@host.test:443/p", "https", "host.test", 443},
        {"http://[::1]:11434", "http", "::1", 11434},
    };
    for (const auto& c : cases) {
        const auto parts = qor::net::split_url(c.url);
        // Stops the test here, because the lines below read through the result and it may be
        // empty.
        ASSERT_TRUE(parts) << c.url;
        EXPECT_EQ(parts->scheme, c.scheme) << c.url;
        EXPECT_EQ(parts->host, c.host) << c.url;
        EXPECT_EQ(parts->port, c.port) << c.url;
    }
    EXPECT_FALSE(qor::net::split_url("no scheme here"));

    for (const char* host : {"127.0.0.1", "127.8.9.10", "::1", "[::1]", "localhost", "LOCALHOST", "a.localhost"})
        EXPECT_TRUE(qor::net::is_loopback_host(host)) << host;
    for (const char* host : {"128.0.0.1", "0.0.0.0", "::", "localhost.example.com", "10.0.0.1", ""})
        EXPECT_FALSE(qor::net::is_loopback_host(host)) << host;
}

// A control character or a blank anywhere in a URL refuses it before any part of the client
// reads it: libcurl would stop reading at a NUL and see another host than the caller checked.
TEST(HttpClient, UrlsWithControlCharactersOrBlanksAreRefused)
{
    HttpFake fake;
    const std::string base = fake.url("/ok");
    // The NUL is built with a length, since a string made from a literal would stop at it and
    // insert nothing.
    for (const std::string& inserted :
         {std::string(1, '\0'), std::string("\r"), std::string("\n"), std::string("\t"), std::string("\x7f"),
          std::string(" "), std::string("\x1b")}) {
        const std::string url = "http://127.0.0.1" + inserted + ".example:" + std::to_string(fake.port()) + "/ok";
        // The character is printed as its number, because most of these would be invisible in the
        // message.
        EXPECT_EQ(error_kind([&] { fetch(get(url)); }), HttpError::Kind::InvalidRequest) << int(inserted[0]);
        // The second position is at the end of the path on the running server. Cut at the NUL,
        // this URL would be a working request for /ok.
        EXPECT_EQ(error_kind([&] { fetch(get(base + inserted + "x")); }), HttpError::Kind::InvalidRequest)
            << int(inserted[0]);
        EXPECT_FALSE(qor::net::split_url(url)) << int(inserted[0]);
    }
    EXPECT_TRUE(fake.requests().empty());
}

// Time-outs far beyond any real wait (or not numbers at all) are bounded to one day, never
// turned into an overflowing integer: the request simply goes through.
TEST(HttpClient, HugeTimeoutsAreBounded)
{
    HttpFake fake;
    fake.on("GET", "/ok", FakeReply::text("fine"));
    // 1e16 seconds are 1e19 milliseconds, more than a signed 64-bit number can hold, which ends
    // near 9.2e18. NaN needs its own care: every ordered comparison with it is false, so a plain
    // check against an upper limit does not catch it.
    for (const double timeout : {1e16, 1e300, std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()}) {
        Request request = get(fake.url("/ok"));
        request.connect_timeout = timeout;
        request.read_timeout = timeout;
        // Declared outside the macro, which runs its statement in a block of its own, so that the
        // body can be checked afterwards.
        Response response;
        ASSERT_NO_THROW(response = fetch(request)) << timeout;
        EXPECT_EQ(response.body, "fine") << timeout;
    }
}
