/*
 * Checks how values become XML elements, first as exact text and then through a real parser.
 * Numbers and strings go through xml_value into a stream, and each element ends with a carriage
 * return and line feed. xml_replace is tested alone for escaping and for bytes XML does not allow,
 * and xml_name for names built from a format. The last test writes a document to a temporary
 * directory and has Python read the texts back.
 */
#include "xml_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "box_process.h"

namespace {

enum class mode { a = 0, b = 7 };

TEST(XmlWriter, ValueForms) {
    std::stringstream s;
    xml_value(s, "u", 4294967295u);
    xml_value(s, "i", -1);
    // Doubles follow the stream's default format of six significant digits, so 1234567.0 is
    // rounded to 1.23457e+06 and 0.00001 turns into 1e-05.
    xml_value(s, "d1", 0.5);
    xml_value(s, "d2", 0.0);
    xml_value(s, "d3", 1234567.0);
    xml_value(s, "d4", 0.00001);
    xml_value(s, "u64", (uint64_t)18446744073709551615ULL);
    xml_value(s, "i64", (int64_t)-9000000000LL);
    std::atomic<unsigned> au{42};
    std::atomic<bool> ab{true};
    xml_value(s, "au", au);
    xml_value(s, "ab", ab);
    xml_value(s, "e", mode::b);
    // Streamed directly, a uint8_t would print as the character "A"; the expected text is the
    // number 65.
    xml_value(s, "byte", (uint8_t)65);
    xml_value(s, "empty", std::string());
    // A null pointer gives an empty element, the same as an empty string.
    xml_value(s, "null", (const char*)nullptr);
    EXPECT_EQ(s.str(),
              "<u>4294967295</u>\r\n<i>-1</i>\r\n<d1>0.5</d1>\r\n<d2>0</d2>\r\n<d3>1.23457e+06</d3>\r\n"
              "<d4>1e-05</d4>\r\n<u64>18446744073709551615</u64>\r\n<i64>-9000000000</i64>\r\n<au>42</au>\r\n"
              "<ab>1</ab>\r\n<e>7</e>\r\n<byte>65</byte>\r\n<empty></empty>\r\n<null></null>\r\n");
}

TEST(XmlWriter, Escaping) {
    EXPECT_EQ(xml_replace("< & \""), "&lt; &amp; &quot;");
    // The input is taken as plain text, so an entity already in it is escaped again; escaping a
    // text twice changes it.
    EXPECT_EQ(xml_replace("a&amp;b"), "a&amp;amp;b");
    EXPECT_EQ(xml_replace("'>'"), "&apos;&gt;&apos;");
    EXPECT_EQ(xml_replace("\t\n\r\x7f\xe4\xb8\xad\xf0\x9f\x8e\xa5"), "\t\n\r\x7f\xe4\xb8\xad\xf0\x9f\x8e\xa5");
    std::stringstream s;
    xml_value(s, "t", std::string("x<y"));
    EXPECT_EQ(s.str(), "<t>x&lt;y</t>\r\n");
}

// What XML cannot carry becomes U+FFFD, one per byte; the rest stays.
TEST(XmlWriter, ReplacesWhatXmlCannotCarry) {
    // U+FFFD as UTF-8, three bytes long. A bad sequence yields one of these for each of its bytes,
    // so the three bytes of the surrogate give three.
    const std::string R = "\xef\xbf\xbd";
    const struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"control bytes", "Evil\x01\x1b]0;x\x07", "Evil" + R + R + "]0;x" + R},
        {"NUL inside", std::string("a\0b", 3), "a" + R + "b"},
        {"Latin-1 byte", "Caf\xe9", "Caf" + R},
        {"lone continuation", "\x80x", R + "x"},
        {"overlong slash", "\xc0\xaf", R + R},
        {"cut short at the end", "ab\xe4\xb8", "ab" + R + R},
        {"surrogate", "\xed\xa0\x80", R + R + R},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", R + R + R + R + R + R},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"escaped next to a bad byte", "<\xff&", "&lt;" + R + "&amp;"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_replace(c.in), c.out) << c.name;
}

TEST(XmlWriter, IndexedNames) {
    std::stringstream s;
    xml_value(s, "frp_chn%d_type", 3, std::string("tcp"));
    xml_value(s, "schedule_record_g%d_seg_enable%d", 1, 2, 1u);
    EXPECT_EQ(s.str(), "<frp_chn3_type>tcp</frp_chn3_type>\r\n<schedule_record_g1_seg_enable2>1</schedule_record_g1_seg_enable2>\r\n");
    std::string long_format(200, 'n');
    long_format += "%d";
    // The name is cut at 127 characters, so here the index after the 200 letters is lost.
    EXPECT_EQ(xml_name(long_format.c_str(), 1), std::string(127, 'n'));
}

TEST(XmlWriter, RealParserReadsTextsBack) {
    const std::string tricky = "a<b>&c \"quoted\" 'single' &amp; \xe4\xb8\xad";
    std::stringstream s;
    s << "<r>";
    xml_value(s, "v", tricky);
    // The length is given because the text holds a NUL, which would otherwise end it after 9 of
    // its 20 bytes.
    xml_value(s, "hostile", std::string("Evil\x01\x1b]0;\0\x07 Caf\xe9 \xed\xa0\x80", 20));
    xml_value(s, "n", -12);
    s << "</r>";
    std::string dir = make_temp_dir("xml");
    write_text_file(dir + "/r.xml", s.str());
    std::string out;
    ASSERT_EQ(run_client("python3 -c \"import sys, xml.etree.ElementTree as E; "
                         "r = E.parse(sys.argv[1]).getroot(); sys.stdout.buffer.write(r.find('v').text.encode()); "
                         "sys.stdout.buffer.write(b'|' + r.find('hostile').text.encode())\" " +
                             dir + "/r.xml",
                         &out),
              0)
        << out;
    // The eight bytes XML cannot carry return as eight U+FFFD, while the tricky text returns
    // unchanged once the parser has undone the escapes.
    EXPECT_EQ(out, tricky + "|Evil\xef\xbf\xbd\xef\xbf\xbd]0;\xef\xbf\xbd\xef\xbf\xbd Caf\xef\xbf\xbd "
                             "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    remove_tree(dir);
}

} // namespace
