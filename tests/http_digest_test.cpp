/*
 * Checks digest answers against hashes computed independently here with md5, and checks the store
 * of issued nonces. The helper client_response plays the client for the web form; the RTSP tests
 * build their hashes by hand, because that form may leave out the counter, cnonce and qop. The
 * free functions are tested through the global settings, which they consult at each call. For the
 * nonce store the order of calls matters, since looking a nonce up or answering with it changes
 * which one is dropped next.
 */
#include "http_digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "config.h"
#include "md5.h"

namespace {

// What a client computes (RFC 2617, qop=auth).
std::string client_response(const std::string& user, const std::string& pass, const std::string& method,
                            const std::string& uri, const std::string& nonce, const std::string& nc,
                            const std::string& cnonce, const std::string& qop) {
    // The realm is part of the hash, so a client using another realm text gets a different answer.
    std::string ha1 = md5(user + ":kelvane:" + pass);
    std::string ha2 = md5(method + ":" + uri);
    return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

TEST(HttpDigest, WebCheck) {
    http_digest d("admin", "pw");
    std::string r = client_response("admin", "pw", "GET", "/get_sys", "n1", "00000001", "c1", "auth");
    EXPECT_TRUE(d.check("GET", "n1", "/get_sys", "00000001", "c1", "auth", r));
    // A HEAD answer computed over HEAD counts like the GET.
    std::string h = client_response("admin", "pw", "HEAD", "/get_sys", "n1", "00000001", "c1", "auth");
    EXPECT_TRUE(d.check("HEAD", "n1", "/get_sys", "00000001", "c1", "auth", h));
    // The hash covers the method, the nonce and the password, so changing one of them makes a
    // right answer wrong.
    EXPECT_FALSE(d.check("GET", "n1", "/get_sys", "00000001", "c1", "auth", h));
    EXPECT_FALSE(d.check("GET", "n2", "/get_sys", "00000001", "c1", "auth", r));
    EXPECT_FALSE(http_digest("admin", "other").check("GET", "n1", "/get_sys", "00000001", "c1", "auth", r));
    // Empty parts still take their place; an empty response never matches.
    std::string e = client_response("admin", "pw", "GET", "/", "n", "", "", "");
    // With three empty parts the hashed text is ha1, ":n::::" and ha2; the four colons in a row
    // are kept.
    EXPECT_TRUE(d.check("GET", "n", "/", "", "", "", e));
    EXPECT_FALSE(d.check("GET", "n", "/", "", "", "", ""));
    // Case-sensitive comparison of the hexadecimal text.
    std::string upper = r;
    for (auto& c : upper) c = (char)toupper((unsigned char)c);
    EXPECT_FALSE(d.check("GET", "n1", "/get_sys", "00000001", "c1", "auth", upper));
}

TEST(HttpDigest, RtspCheckWithAndWithoutQop) {
    http_digest d("admin", "pw");
    std::string ha1 = md5("admin:kelvane:pw");
    std::string ha2 = md5("DESCRIBE:rtsp://h/0");
    EXPECT_TRUE(d.check_rtsp("DESCRIBE", "n", "rtsp://h/0", "", "", "", md5(ha1 + ":n:" + ha2)));
    EXPECT_TRUE(d.check_rtsp("DESCRIBE", "n", "rtsp://h/0", "1", "c", "auth", md5(ha1 + ":n:1:c:auth:" + ha2)));
    // Once a qop is given, the short hash without counter and cnonce no longer counts.
    EXPECT_FALSE(d.check_rtsp("DESCRIBE", "n", "rtsp://h/0", "1", "c", "auth", md5(ha1 + ":n:" + ha2)));
    // The web form keeps the empty parts, so the short answer fails there.
    EXPECT_FALSE(d.check("DESCRIBE", "n", "rtsp://h/0", "", "", "", md5(ha1 + ":n:" + ha2)));
}

TEST(HttpDigest, FreeFunctionsUseTheSettings) {
    g_sys.html_username = "op";
    g_sys.html_password = "s3";
    std::string r = client_response("op", "s3", "GET", "/x", "n", "1", "c", "auth");
    EXPECT_TRUE(http_digest_check("GET", "n", "/x", "1", "c", "auth", r));
    // The same answer fails right after the change, so the password is read at the call and not
    // kept from an earlier one.
    g_sys.html_password = "changed";
    EXPECT_FALSE(http_digest_check("GET", "n", "/x", "1", "c", "auth", r));
    std::string ha1 = md5("op:kelvane:changed");
    EXPECT_TRUE(http_digest_check_rtsp("OPTIONS", "n", "*", "", "", "", md5(ha1 + ":n:" + md5("OPTIONS:*"))));
}

TEST(DigestNonces, IssuedNoncesAreFreshAndRemembered) {
    digest_nonces n;
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::string x = n.issue();
        EXPECT_EQ(x.size(), 32u);
        EXPECT_EQ(x.find_first_not_of("0123456789abcdef"), std::string::npos);
        // insert reports false for a value already present, so a repeated nonce fails here.
        EXPECT_TRUE(seen.insert(x).second);
    }
    for (const auto& x : seen) EXPECT_TRUE(n.known(x));
    EXPECT_FALSE(n.known("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(n.known(""));
}

TEST(DigestNonces, MemoryIsBoundedByCountAndIdleTime) {
    digest_nonces n(4, std::chrono::seconds(3600));
    std::string first = n.issue();
    for (int i = 0; i < 1000; i++) n.issue();
    // Of 1001 issued nonces the newest four remain, so the first is long gone.
    EXPECT_EQ(n.size(), 4u);
    EXPECT_FALSE(n.known(first));

    // Answered nonces are kept apart: no number of fresh challenges pushes
    // them out; among themselves the least recently used goes first.
    digest_nonces kept(4, std::chrono::seconds(3600), 2);
    std::string a = kept.issue(), b = kept.issue(), c = kept.issue();
    EXPECT_TRUE(kept.take_count(a, "1"));
    EXPECT_TRUE(kept.take_count(b, "1"));
    for (int i = 0; i < 1000; i++) kept.issue();
    // A lookup counts as a use. Asking for b before a leaves b the older of the two, and the third
    // answered nonce, d, then pushes out b because only two answered ones are kept. Swapping these
    // lines would change which one survives.
    EXPECT_TRUE(kept.known(b));
    EXPECT_TRUE(kept.known(a)); // a is now the more recently used
    EXPECT_FALSE(kept.known(c));
    // Four fresh nonces plus two answered ones.
    EXPECT_EQ(kept.size(), 6u);
    EXPECT_FALSE(kept.take_count(a, "1")) << "the counter still has to rise";
    std::string d = kept.issue();
    EXPECT_TRUE(kept.take_count(d, "1"));
    EXPECT_FALSE(kept.known(b));
    EXPECT_TRUE(kept.known(a));

    // With an idle time of zero any wait is too long; the short sleep makes sure that some time
    // has passed on the clock. The expired entry is also removed, so the size drops to 0.
    digest_nonces quick(8, std::chrono::seconds(0));
    std::string x = quick.issue();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(quick.known(x));
    EXPECT_EQ(quick.size(), 0u);
}

} // namespace
