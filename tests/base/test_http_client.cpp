/*
 * Runs HttpClient against a LoopbackServer on the same machine and checks how an exchange is
 * classed: a response, even one with an error status, a timeout, a transport error or a body over
 * the cap. A typical test registers its handlers, starts the server, and only then takes
 * base_url() and sends requests. The result is then compared with what the handler sent and, in
 * several tests, with the requests the server recorded. The TLS tests make their own certificates,
 * and the table of URLs needs no server at all.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/base/command_runner.h"
#include "core/base/http_client.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using testing::LoopbackServer;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(HttpClientTest, GetFollowsRedirectsAndKeepsBodyAndContentType) {
    LoopbackServer server;
    // set_redirect without a status answers 302, while the next hop uses 301, so one get covers
    // both kinds and a chain of two.
    server.server().Get("/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved"); });
    server.server().Get("/moved",
                        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/list.txt", 301); });
    server.server().Get("/list.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("header\n*.locky\n", "text/plain; charset=utf-8");
    });
    server.start();

    const HttpResult result = HttpClient().get(server.base_url() + "/start");

    // Stops the test when there is no response, since status and body would then say nothing about
    // redirects.
    ASSERT_TRUE(result.is_response()) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.body, "header\n*.locky\n");
    EXPECT_EQ(result.content_type, "text/plain; charset=utf-8");
    // One request for each hop: /start, /moved, /list.txt. Asserting the count also guards back()
    // below against an empty list.
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests().back().path, "/list.txt");
}

TEST(HttpClientTest, PostSendsTheJsonBodyAsItIsAndDoesNotFollowRedirects) {
    LoopbackServer server;
    server.server().Post("/post", [](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_content(R"({"ok":true})", "application/json");
    });
    // 307 asks the client to repeat the POST with the same body, so a client that followed it
    // would show up as one more request to /post.
    server.server().Post("/elsewhere",
                         [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/post", 307); });
    server.start();
    // Longer than 1 KiB, where a client might otherwise wait for "100 Continue".
    const std::string body = R"({"chat_id": 5, "text": ")" + std::string(3000, 'x') + "\u00e9\"}";

    // The body holds a non-ASCII character near its end, so comparing it with the recorded request
    // also catches a client that escapes or re-encodes what it was given.
    const HttpResult result = HttpClient().post_json(server.base_url() + "/post", body);
    const HttpResult moved = HttpClient().post_json(server.base_url() + "/elsewhere", body);

    ASSERT_TRUE(result.is_response()) << result.error;
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(result.body, R"({"ok":true})");
    const auto requests = server.requests();
    // Two posts leave two records. Following the 307 would have made it three.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(moved.status, 307);
}

TEST(HttpClientTest, ErrorStatusesAreResponsesWithTheirBody) {
    LoopbackServer server;
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such list", "text/plain");
    });
    server.server().Get("/down", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("maintenance", "text/plain");
    });
    server.start();

    // error_word is the phrase expected between the status and the URL in error_text(): "Client
    // Error" for the 4xx case, "Server Error" for the 5xx one.
    struct Case {
        std::string path;
        long status;
        std::string body;
        std::string error_word;
    };
    for (const Case& c :
         {Case{"/missing", 404, "no such list", "Client Error"}, Case{"/down", 503, "maintenance", "Server Error"}}) {
        const std::string url = server.base_url() + c.path;
        const HttpResult result = HttpClient().get(url);
        ASSERT_TRUE(result.is_response()) << c.path << ": " << result.error;
        EXPECT_FALSE(result.succeeded()) << c.path;
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body);
        // For /missing this gives "404 Client Error for url: " and the full URL. The server's own
        // words, "no such list", stay in the body and are not part of the text.
        EXPECT_EQ(result.error_text(url), std::to_string(c.status) + " " + c.error_word + " for url: " + url);
    }
}

TEST(HttpClientTest, RefusedConnectionIsATransportErrorNamingTheUrl) {
    std::string url;
    {
        // The server lives for this block only. Starting it gives a port that was really bound,
        // and the test relies on its destruction to free that port, so the request below finds no
        // listener. The URL is copied out first because it is needed after the server is gone.
        LoopbackServer gone;
        gone.start();
        url = gone.base_url() + "/bot123:abc/sendMessage";
    }

    const HttpResult result = HttpClient().post_json(url, "{}");

    EXPECT_EQ(result.outcome, HttpOutcome::TransportError);
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.body.empty());
    EXPECT_NE(result.error.find(url), std::string::npos) << result.error;
    // With no status to report, error_text() returns the stored error unchanged; that text already
    // names the URL, so the argument adds nothing.
    EXPECT_EQ(result.error_text(url), result.error);
}

TEST(HttpClientTest, AStalledResponseIsATimeoutButASteadyOneIsNot) {
    LoopbackServer server;
    // The handler stays in hold() until the test calls release(), so the client gets no answer
    // within its wait bound.
    server.server().Get("/stalled", [&](const httplib::Request&, httplib::Response& res) {
        server.hold();
        res.set_content("late", "text/plain");
    });
    // Six pieces, each well inside the wait bound, together longer than it.
    server.server().Get("/steady", [](const httplib::Request&, httplib::Response& res) {
        // Not a text type, so the server sends each piece as it comes instead of compressing the whole.
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            // offset counts the bytes sent so far and so doubles as the piece number: offsets 0 to
            // 5 send one byte each, and offset 6 ends the body.
            if (offset >= 6) {
                sink.done();
                return true;
            }
            // The first piece leaves at once and the other five wait 250 ms each. That is 1250 ms
            // in all, over the 1000 ms wait bound, while no single gap comes near it.
            if (offset > 0) std::this_thread::sleep_for(250ms);
            sink.write("x", 1);
            return true;
        });
    });
    server.start();
    const HttpTimeouts timeouts{2000ms, 1000ms};

    const HttpResult stalled = HttpClient().get(server.base_url() + "/stalled", timeouts);
    // Lets the held handler finish before the next request, so it no longer occupies a server
    // thread.
    server.release();
    const HttpResult steady = HttpClient().get(server.base_url() + "/steady", timeouts);

    EXPECT_EQ(stalled.outcome, HttpOutcome::Timeout) << stalled.error;
    EXPECT_TRUE(stalled.timed_out());
    EXPECT_NE(stalled.error.find(server.base_url() + "/stalled"), std::string::npos) << stalled.error;
    ASSERT_TRUE(steady.is_response()) << steady.error;
    EXPECT_EQ(steady.body, "xxxxxx");
}

TEST(HttpClientTest, ATrickledAnswerEndsAtTheOverallDeadline) {
    LoopbackServer server;
    server.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) { server.trickle(res); });
    server.start();
    const std::string url = server.base_url() + "/trickle";
    // The first case gives a total of 2500 ms, below its own wait bound of 5000 ms. The second
    // gives no total, so the limit has to come from the other two bounds, 1000 + 2000 = 3000 ms.
    struct Case {
        std::string name;
        HttpTimeouts timeouts;
    };
    // A byte a second never lets a wait run out, so only the bound on the whole request can end these.
    for (const Case& c : {Case{"explicit total", {1000ms, 5000ms, 2500ms}}, Case{"connect + wait", {1000ms, 2000ms}}}) {
        SCOPED_TRACE(c.name);
        // The request runs on a thread of its own so that the test can give up after 60 s. A
        // future from std::async waits for its task when destroyed, which keeps the references to
        // url and c valid but also means the failure path must release the server before it
        // returns.
        auto request = std::async(std::launch::async, [&] { return HttpClient().get(url, c.timeouts); });
        if (request.wait_for(60s) != std::future_status::ready) {
            server.release();  // ends the body, so the request can return and the test can fail
            FAIL() << "the request outlived its bounds";
        }
        const HttpResult result = request.get();
        EXPECT_EQ(result.outcome, HttpOutcome::Timeout) << result.error;
        EXPECT_NE(result.error.find("timed out"), std::string::npos) << result.error;
        EXPECT_NE(result.error.find(url), std::string::npos) << result.error;
        // Part of the body may have arrived by the deadline. A timed-out result must not hand it
        // out as if it were an answer.
        EXPECT_TRUE(result.body.empty());
    }
}

TEST(HttpClientTest, HttpsIsTrustedOnlyThroughTheGivenCa) {
    TempDir dir;
    // The files lie in the temporary directory, so dir is declared before the server and goes away
    // after it.
    const auto certificates = testing::make_test_certificates(dir.path());
    LoopbackServer server(certificates.server_certificate, certificates.server_key);
    server.server().Get(
        "/list", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    server.start();
    const std::string url = server.base_url() + "/list";

    const HttpResult trusted = HttpClient(certificates.ca_certificate.string()).get(url);
    // Same server and port under the name localhost: the certificate has to match that name as
    // well as the host in base_url().
    const HttpResult by_name = HttpClient(certificates.ca_certificate.string())
                                   .get("https://localhost:" + std::to_string(server.port()) + "/list");
    const HttpResult untrusted = HttpClient().get(url);

    ASSERT_TRUE(trusted.is_response()) << trusted.error;
    EXPECT_EQ(trusted.body, "secure");
    EXPECT_TRUE(by_name.is_response()) << by_name.error;
    EXPECT_EQ(untrusted.outcome, HttpOutcome::TransportError);
    EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << untrusted.error;
    // Two, not three: the client without the CA gives up during the handshake, before an HTTP
    // request is sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClientTest, RedirectFromHttpsToPlainHttpIsRefused) {
    TempDir dir;
    const auto certificates = testing::make_test_certificates(dir.path());
    LoopbackServer plain;
    plain.server().Get(
        "/list", [](const httplib::Request&, httplib::Response& res) { res.set_content("unverified", "text/plain"); });
    plain.start();
    LoopbackServer secure(certificates.server_certificate, certificates.server_key);
    // The target is read when the handler runs, so plain must be started by then. It is declared
    // before secure and therefore outlives this handler's reference to it.
    secure.server().Get("/list", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.base_url() + "/list");
    });
    secure.start();

    const HttpResult result = HttpClient(certificates.ca_certificate.string()).get(secure.base_url() + "/list");

    EXPECT_EQ(result.outcome, HttpOutcome::TransportError) << result.body;
    EXPECT_NE(result.error.find("http"), std::string::npos) << result.error;
    EXPECT_EQ(secure.requests().size(), 1u);
    // The refusal has to come before the plain server is contacted; discarding its answer
    // afterwards would leave a record here.
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClientTest, PlainHttpIsAcceptableOnlyForLoopbackHosts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://api.telegram.org", true},
        {"HTTPS://api.telegram.org/relay", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.1.2.3/x", true},
        {"http://localhost:81/relay", true},
        {"http://[::1]:8080", true},
        {"http://api.telegram.org", false},
        {"http://127.0.0.1.example.com", false},
        {"http://10.0.0.1", false},
        {"http://128.0.0.1", false},
        {"ftp://127.0.0.1", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(is_https_or_loopback_http(url), expected) << url;
}

}  // namespace
}  // namespace veyra

namespace veyra {
namespace {

// Highest resident size the process has reached so far, in KiB as Linux counts ru_maxrss. The
// value never falls, so the difference of two readings shows only growth beyond the earlier peak.
long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(HttpClientTest, ABodyIsCappedAfterDecompressionAndRefusedPastTheCap) {
    TempDir dir;
    // 64 MiB of zeros, gzip-compressed to some 64 KiB: the answer is small, what it expands to is not.
    const auto packed = dir / "zeros.gz";
    // head and gzip run as child processes and write to a file, which keeps the 64 MiB of plain
    // zeros out of this process, whose peak memory is measured below.
    const CommandResult made = ProcessRunner().run(
        {"sh", "-c", "head -c 67108864 /dev/zero | gzip -c > '" + packed.string() + "'"}, 60s);
    ASSERT_TRUE(made.succeeded()) << made.standard_error << made.error;
    const std::string gzip_body = testing::read_file(packed);
    // The compressed body must itself fit under the 1 MiB cap used below. Otherwise a refusal
    // would not show that the cap counts decompressed bytes.
    ASSERT_LT(gzip_body.size(), 1u << 20);

    LoopbackServer server;
    for (const char* path : {"/bomb", "/small"}) {
        // The handlers run on server threads after this loop is over, so both captures are copies.
        // Copying path as a pointer is enough, since it points to a string literal.
        server.server().Get(path, [gzip_body, path](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(std::string(path) == "/bomb" ? gzip_body : std::string(), "application/octet-stream");
        });
    }
    server.server().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1024, 'x'), "application/octet-stream");
    });
    server.start();

    // Read once the compressed body is loaded and the server is up, so that only the download
    // counts. The uncapped download at the end raises the peak for good and must stay after this
    // measurement.
    const long before = peak_resident_kib();
    const HttpResult bomb = HttpClient().get(server.base_url() + "/bomb", {}, std::size_t{1} << 20);
    EXPECT_EQ(bomb.outcome, HttpOutcome::TooLarge);
    EXPECT_FALSE(bomb.succeeded());
    EXPECT_TRUE(bomb.body.empty());
    // The argument "x" does not appear in the text: without a response error_text() returns the
    // stored error. The cap of 1 << 20 is spelled out there as 1048576 bytes.
    EXPECT_EQ(bomb.error_text("x"),
              "response body larger than the cap of 1048576 bytes (GET " + server.base_url() + "/bomb)");
    // The transfer ended at the cap: nothing near the 64 MiB it would have grown to was ever held.
    EXPECT_LT(peak_resident_kib() - before, 16 * 1024);

    // A body of exactly the cap is whole; no cap takes everything.
    const HttpResult exact = HttpClient().get(server.base_url() + "/exact", {}, 1024);
    ASSERT_TRUE(exact.succeeded()) << exact.error;
    EXPECT_EQ(exact.body.size(), 1024u);
    // One byte less than the body is enough to refuse it: 1023 against 1024.
    EXPECT_EQ(HttpClient().get(server.base_url() + "/exact", {}, 1023).outcome, HttpOutcome::TooLarge);
    // Uncapped, the same answer expands to 64 x 1048576 = 67108864 bytes, the number head
    // produced. So the earlier refusal came from the cap and not from a damaged stream.
    EXPECT_EQ(HttpClient().get(server.base_url() + "/bomb").body.size(), std::size_t{64} << 20);
}

}  // namespace
}  // namespace veyra
