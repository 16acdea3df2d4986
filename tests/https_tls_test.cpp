/*
 * Checks that the HTTPS server's TLS context is shared by reference count, and that an unusable
 * key or missing files make its creation fail with a log line. Each case puts files at the paths
 * the server reads, then calls init, get and uninit. The count and the pass phrase outlive a case,
 * so teardown clears both.
 */
#include "https_tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "test_pki.h"

namespace {

class HttpsTls : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        mkdir(config_dir().c_str(), 0755);
        // Made once, by the first case to run, and kept until the process ends, so the pointer
        // stays valid for later cases.
        static test_pki p = make_test_pki(make_temp_dir("httpspki"));
        pki = &p;
        ASSERT_TRUE(pki->ok);
    }
    void install(const std::string& key) {
        write_text_file(public_key_file(), read_text_file(pki->server_cert));
        write_text_file(private_key_file(), read_text_file(key));
    }
    void TearDown() override {
        // Each uninit that drops a reference returns 0 and an empty count gives 1, so this drains
        // whatever a case left.
        while (https_ssl_uninit() == 0) {
        }
        g_sys.https_private_pass = "";
    }
    const test_pki* pki = nullptr;
};

TEST_F(HttpsTls, ReferenceCountedContext) {
    install(pki->server_key);
    EXPECT_EQ(https_ssl_uninit(), 1);  // nothing to release
    EXPECT_EQ(https_get_tls_ctx(), nullptr);
    ASSERT_EQ(https_ssl_init(), 0);
    tls_ctx* ctx = https_get_tls_ctx();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(https_ssl_init(), 0);
    EXPECT_EQ(https_get_tls_ctx(), ctx);  // shared, not made again
    EXPECT_EQ(https_ssl_uninit(), 0);
    EXPECT_EQ(https_get_tls_ctx(), ctx);
    EXPECT_EQ(https_ssl_uninit(), 0);
    EXPECT_EQ(https_get_tls_ctx(), nullptr);
    EXPECT_EQ(https_ssl_uninit(), 1);
}

TEST_F(HttpsTls, EncryptedKeyNeedsItsPassPhraseAndNeverLogsIt) {
    install(pki->enc_key);
    log_capture logs;
    EXPECT_EQ(https_ssl_init(), -1);
    EXPECT_EQ(https_get_tls_ctx(), nullptr);
    EXPECT_EQ(logs.count("https tls server context init failed: mbedtls=0x"), 1u);
    EXPECT_TRUE(logs.contains("password"));
    EXPECT_EQ(tls_last_error(nullptr), 0);

    // A failed init leaves no context behind, so the right phrase below starts afresh.
    g_sys.https_private_pass = "wrong-pass";
    EXPECT_EQ(https_ssl_init(), -1);
    g_sys.https_private_pass = "s3cret";
    logs.clear();
    EXPECT_EQ(https_ssl_init(), 0);
    EXPECT_NE(https_get_tls_ctx(), nullptr);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(HttpsTls, MissingFilesFail) {
    unlink(public_key_file().c_str());
    unlink(private_key_file().c_str());
    log_capture logs;
    EXPECT_EQ(https_ssl_init(), -1);
    EXPECT_TRUE(logs.contains("https tls server context init failed"));
}

} // namespace
