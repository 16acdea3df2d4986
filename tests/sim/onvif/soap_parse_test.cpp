/*
 * Checks the SOAP reader in two stages: soap_parse turns text into a tree of soap_node, and
 * soap_read_request picks the operation, the token and the body element out of that tree. One
 * signed request serves both as the text to read in full and as the source of the cut-off texts.
 * Refused texts are matched against the exact reason, so rewording a parser message breaks these
 * tests.
 */
#include "onvif/soap_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text has to stop right at the envelope's closing bracket. With a newline after it, one of
// the shorter prefixes would already be a complete document, and EveryPrefixOfARequest expects
// those to fail.
const std::string kSigned =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<!-- a client's comment -->\n"
    "<soap-env:Envelope xmlns:soap-env=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<soap-env:Header><wsse:Security><wsse:UsernameToken>"
    "<wsse:Username>admin</wsse:Username>"
    "<wsse:Password Type=\"...#PasswordDigest\">ZGlnZXN0</wsse:Password>"
    "<wsse:Nonce>bm9uY2U=</wsse:Nonce>"
    "<wsu:Created>2024-03-09T08:07:06Z</wsu:Created>"
    "</wsse:UsernameToken></wsse:Security></soap-env:Header>"
    "<soap-env:Body><ns0:SetHostname xmlns:ns0=\"http://www.onvif.org/ver10/device/wsdl\">"
    "<ns0:Name> cam &amp; co &#x4E2D;<![CDATA[<raw>]]></ns0:Name></ns0:SetHostname></soap-env:Body>"
    "</soap-env:Envelope>";

// New end tags go in front of the earlier ones, so for depth 2 e0 and e1 open in turn and e1
// closes before e0.
std::string nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<e" + std::to_string(i) + ">";
        close = "</e" + std::to_string(i) + ">" + close;
    }
    return open + close;
}

} // namespace

TEST(SoapParse, ReadsElementsByLocalName) {
    soap_node root;
    std::string why;
    ASSERT_TRUE(soap_parse(kSigned, root, &why)) << why;
    soap_request r;
    ASSERT_TRUE(soap_read_request(root, r));
    EXPECT_EQ(r.operation, "SetHostname");
    EXPECT_TRUE(r.has_token);
    EXPECT_EQ(r.username, "admin");
    EXPECT_EQ(r.password, "ZGlnZXN0");
    EXPECT_EQ(r.nonce, "bm9uY2U=");
    EXPECT_EQ(r.created, "2024-03-09T08:07:06Z");
    ASSERT_NE(r.body_element->child("Name"), nullptr);
    // The text keeps its leading space while child_text trims it. Entity, character reference and
    // CDATA run together into one string; U+4E2D becomes the UTF-8 bytes E4 B8 AD.
    EXPECT_EQ(r.body_element->child("Name")->text, " cam & co \xE4\xB8\xAD<raw>");
    EXPECT_EQ(r.body_element->child_text("Name"), "cam & co \xE4\xB8\xAD<raw>");
    EXPECT_EQ(root.find("Password")->attribute("Type"), "...#PasswordDigest");

    // No token: the request still reads, unsigned.
    ASSERT_TRUE(soap_parse("<s:Envelope><s:Body><GetSystemDateAndTime/></s:Body></s:Envelope>", root));
    // r still holds the signed request here, so the has_token check below also shows that reading
    // resets what an earlier request left.
    ASSERT_TRUE(soap_read_request(root, r));
    EXPECT_EQ(r.operation, "GetSystemDateAndTime");
    EXPECT_FALSE(r.has_token);
    // Not an envelope, or no operation.
    ASSERT_TRUE(soap_parse("<Envelope><Header/></Envelope>", root));
    EXPECT_FALSE(soap_read_request(root, r));
    ASSERT_TRUE(soap_parse("<Other><Body><X/></Body></Other>", root));
    EXPECT_FALSE(soap_read_request(root, r));
}

TEST(SoapParse, RefusesWhatItMustNotRead) {
    std::string many = "<a>";
    // Makes 2049 elements with the root in about 8 KiB, far below the size limit, so the element
    // count alone can be the reason for refusal.
    for (int i = 0; i < 2048; ++i) many += "<b/>";
    many += "</a>";
    struct row {
        const char* name;
        std::string text;
        const char* why;
    } rows[] = {
        {"DTD", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "DTD or declaration"},
        {"entity declaration inside", "<a><!ENTITY x \"y\"></a>", "DTD or declaration"},
        {"unknown entity", "<a>&x;</a>", "entity reference"},
        {"external entity style", "<a>&xxe;</a>", "entity reference"},
        {"NUL reference", "<a>&#0;</a>", "bad character reference"},
        {"surrogate reference", "<a>&#xD800;</a>", "bad character reference"},
        {"reference without end", "<a>&amp</a>", "bad reference"},
        {"33 deep", nested(33), "nested too deep"},
        {"too many elements", many, "too many elements"},
        {"mismatched end", "<a><b></a></b>", "end tag does not match"},
        {"not closed", "<a><b></b>", "element not closed"},
        {"two roots", "<a/><b/>", "content after the root element"},
        {"unquoted attribute", "<a x=1/>", "attribute value not quoted"},
        {"no name", "<>", "name expected"},
        {"empty", "", "no root element"},
        {"over 64 KiB", "<a>" + std::string(64 * 1024, 'x') + "</a>", "request larger than 64 KiB"},
    };
    for (const row& r : rows) {
        soap_node root;
        std::string why;
        EXPECT_FALSE(soap_parse(r.text, root, &why)) << r.name;
        EXPECT_EQ(why, r.why) << r.name;
        // Some rows fail after elements were already read, such as the one with two roots; the
        // caller must still get an empty tree.
        EXPECT_TRUE(root.name.empty() && root.children.empty()) << r.name;
    }
    soap_node root;
    EXPECT_TRUE(soap_parse(nested(32), root));
}

// Every prefix of a valid request is refused without harm; the whole passes.
TEST(SoapParse, EveryPrefixOfARequest) {
    soap_node root;
    for (size_t n = 0; n < kSigned.size(); ++n) EXPECT_FALSE(soap_parse(kSigned.substr(0, n), root)) << n;
    EXPECT_TRUE(soap_parse(kSigned, root));
}
