/*
 * Turns a request text into a tree of soap_node, then picks out the operation and the login token.
 * soap_parse checks the size and runs a reader, a recursive descent parser whose position p_ only
 * moves forward through the text. The first refusal is kept in fail_ and travels up as false,
 * after which the half-built tree is cleared. soap_read_request then walks a finished tree with
 * child and find. Its result points into that tree, so the tree must stay in place and unchanged
 * while the result is used.
 */
#include "onvif/soap_parse.h"

#include <cstring>

#include "text_convert.h"

const soap_node* soap_node::child(const char* local) const {
    for (const soap_node& c : children)
        if (c.name == local) return &c;
    return nullptr;
}

// Each child is tested before its own subtree, and that subtree before the next sibling. In
// <a><x/></a><x/> a search for x therefore returns the one inside a, not the later direct child.
const soap_node* soap_node::find(const char* local) const {
    for (const soap_node& c : children) {
        if (c.name == local) return &c;
        if (const soap_node* below = c.find(local)) return below;
    }
    return nullptr;
}

// Prefixes are already gone, so p:id and q:id are both stored as id and the first in document
// order wins.
std::string soap_node::attribute(const char* local) const {
    for (const auto& a : attributes)
        if (a.first == local) return a.second;
    return std::string();
}

// A missing child and a child holding only blanks both give an empty string; use child to tell
// them apart.
std::string soap_node::child_text(const char* local) const {
    const soap_node* c = child(local);
    return c ? trim_space(c->text) : std::string();
}

namespace {

class reader {
public:
    explicit reader(const std::string& text) : t_(text) {}

    bool document(soap_node& root) {
        skip_misc();
        if (!fail_.empty()) return false;
        if (!at("<")) return refuse("no root element");
        if (!element(root, 1)) return false;
        skip_misc();
        if (!fail_.empty()) return false;
        if (p_ != t_.size()) return refuse("content after the root element");
        return true;
    }

    const std::string& why() const { return fail_; }

private:
    // Keeps the first reason only, and returns false so that callers can refuse and return in one
    // statement. skip_misc returns nothing, which is why document looks at fail_ after calling it.
    bool refuse(const char* why) {
        if (fail_.empty()) fail_ = why;
        return false;
    }
    // Needs p_ <= t_.size(), since compare throws beyond that. At the very end it compares an
    // empty rest and is simply false.
    bool at(const char* s) const { return t_.compare(p_, strlen(s), s) == 0; }
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool name_char(char c) {
        // Bytes from 0x80 up are accepted so that UTF-8 names pass through undecoded. The cast
        // matters where char is signed, as such bytes would be negative there.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':' || (unsigned char)c >= 0x80;
    }
    void skip_blanks() {
        while (p_ < t_.size() && blank(t_[p_])) ++p_;
    }

    // Blanks, the declaration, processing instructions and comments between
    // elements; a DTD is refused.
    void skip_misc() {
        for (;;) {
            skip_blanks();
            if (at("<?")) {
                size_t e = t_.find("?>", p_ + 2);
                if (e == std::string::npos) {
                    refuse("processing instruction not closed");
                    return;
                }
                p_ = e + 2;
            } else if (at("<!--")) {
                if (!comment()) return;
            } else if (at("<!")) {
                // Comments also start with "<!", so they have to be tested before this branch.
                refuse("DTD or declaration");
                return;
            } else {
                return;
            }
        }
    }

    bool comment() {
        // The search starts after the four opening characters, so the dashes of "<!-->" cannot
        // serve as its own end.
        size_t e = t_.find("-->", p_ + 4);
        if (e == std::string::npos) return refuse("comment not closed");
        p_ = e + 3;
        return true;
    }

    // "prefix:local" -> "local".
    static std::string local_name(const std::string& qname) {
        size_t colon = qname.rfind(':');
        return colon == std::string::npos ? qname : qname.substr(colon + 1);
    }

    bool name(std::string& out) {
        size_t b = p_;
        while (p_ < t_.size() && name_char(t_[p_])) ++p_;
        if (p_ == b) return refuse("name expected");
        out = t_.substr(b, p_ - b);
        return true;
    }

    static void append_utf8(std::string& out, unsigned long cp) {
        if (cp < 0x80) {
            out += (char)cp;
            return;
        }
        // Counts the continuation bytes, each carrying six bits. For 0x20AC it is 2: the lead byte
        // is 0xE0 | 2 = 0xE2, then 0x82 and 0xAC follow.
        int extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
        static const unsigned char lead[4] = {0, 0xC0, 0xE0, 0xF0};
        out += (char)(lead[extra] | (cp >> (6 * extra)));
        for (int i = extra - 1; i >= 0; --i) out += (char)(0x80 | ((cp >> (6 * i)) & 0x3F));
    }

    // Character data up to `end` (exclusive) with references decoded.
    bool decode(size_t b, size_t end, std::string& out) {
        for (size_t i = b; i < end;) {
            if (t_[i] != '&') {
                out += t_[i++];
                continue;
            }
            size_t semi = t_.find(';', i);
            // The longest form needed, "&#x10FFFF;", has its semicolon at distance 9. The limit of
            // 10 leaves at most 7 hex or 8 decimal digits, so cp below cannot overflow even 32
            // bits.
            if (semi == std::string::npos || semi >= end || semi - i > 10) return refuse("bad reference");
            const std::string ref = t_.substr(i + 1, semi - i - 1);
            i = semi + 1;
            static const std::pair<const char*, char> named[] = {
                {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
            bool done = false;
            for (const auto& n : named)
                if (ref == n.first) {
                    out += n.second;
                    done = true;
                }
            if (done) continue;
            if (ref.size() < 2 || ref[0] != '#') return refuse("entity reference");
            const bool hex = ref[1] == 'x';
            // "#x" alone has passed the size test above but holds no digit; without this it would
            // decode to 0.
            if (ref.size() < (hex ? 3u : 2u)) return refuse("bad character reference");
            unsigned long cp = 0;
            for (size_t k = hex ? 2 : 1; k < ref.size(); ++k) {
                char c = ref[k];
                int d = c >= '0' && c <= '9'                ? c - '0'
                        : hex && c >= 'a' && c <= 'f'       ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                                            : -1;
                if (d < 0) return refuse("bad character reference");
                cp = cp * (hex ? 16 : 10) + (unsigned long)d;
            }
            // Surrogate halves and values above 0x10FFFF have no valid UTF-8 form, and 0 would put
            // a NUL inside the text.
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return refuse("bad character reference");
            append_utf8(out, cp);
        }
        return true;
    }

    bool attributes(soap_node& n, bool& empty) {
        for (;;) {
            size_t before = p_;
            skip_blanks();
            if (p_ >= t_.size()) return refuse("start tag not closed");
            if (at("/>")) {
                p_ += 2;
                empty = true;
                return true;
            }
            if (t_[p_] == '>') {
                ++p_;
                empty = false;
                return true;
            }
            // Both tag endings are handled first because they need no blank before them. What
            // remains is an attribute, so a="1"b="2" is refused here.
            if (p_ == before) return refuse("blank expected before an attribute");
            std::string qname;
            if (!name(qname)) return false;
            skip_blanks();
            if (p_ >= t_.size() || t_[p_] != '=') return refuse("attribute without value");
            ++p_;
            skip_blanks();
            if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\'')) return refuse("attribute value not quoted");
            const char quote = t_[p_++];
            size_t e = t_.find(quote, p_);
            if (e == std::string::npos) return refuse("attribute value not closed");
            // When no '<' follows, find returns npos, which is larger than e, so the test passes.
            if (t_.find('<', p_) < e) return refuse("'<' in an attribute value");
            std::string value;
            if (!decode(p_, e, value)) return false;
            p_ = e + 1;
            if (n.attributes.size() >= 64) return refuse("too many attributes");
            n.attributes.emplace_back(local_name(qname), std::move(value));
        }
    }

    // An element starting at "<".
    bool element(soap_node& n, int depth) {
        // The root counts as depth 1, so the 33rd level is refused. This bounds the recursion here
        // and also that of soap_node::find on the result.
        if (depth > k_soap_max_depth) return refuse("nested too deep");
        if (++elements_ > k_soap_max_elements) return refuse("too many elements");
        ++p_;
        std::string qname;
        if (!name(qname)) return false;
        n.name = local_name(qname);
        bool empty = false;
        if (!attributes(n, empty)) return false;
        if (empty) return true;
        for (;;) {
            size_t lt = t_.find('<', p_);
            if (lt == std::string::npos) return refuse("element not closed");
            // Appends, so the pieces around child elements join up: <a>x<b/>y</a> gives a the text
            // "xy".
            if (!decode(p_, lt, n.text)) return false;
            p_ = lt;
            if (at("</")) {
                p_ += 2;
                std::string closing;
                if (!name(closing)) return false;
                // Compares the full names, prefix included, although only the local name is
                // stored: <s:a></t:a> is refused.
                if (closing != qname) return refuse("end tag does not match");
                skip_blanks();
                if (p_ >= t_.size() || t_[p_] != '>') return refuse("end tag not closed");
                ++p_;
                return true;
            }
            if (at("<!--")) {
                if (!comment()) return false;
            } else if (at("<![CDATA[")) {
                size_t e = t_.find("]]>", p_ + 9);
                if (e == std::string::npos) return refuse("CDATA not closed");
                // CDATA is copied as it stands, without decode, so "&amp;" inside it stays five
                // characters. The 9 is the length of "<![CDATA[".
                n.text.append(t_, p_ + 9, e - p_ - 9);
                p_ = e + 3;
            } else if (at("<!")) {
                return refuse("DTD or declaration");
            } else if (at("<?")) {
                size_t e = t_.find("?>", p_ + 2);
                if (e == std::string::npos) return refuse("processing instruction not closed");
                p_ = e + 2;
            } else {
                n.children.emplace_back();
                // The reference to the new child stays valid during the call, because the
                // recursion adds to that child's own list and not to n.children.
                if (!element(n.children.back(), depth + 1)) return false;
            }
        }
    }

    // Only a reference: the text has to outlive the reader.
    const std::string& t_;
    size_t p_ = 0;
    size_t elements_ = 0;
    std::string fail_;
};

} // namespace

bool soap_parse(const std::string& text, soap_node& root, std::string* why) {
    root = soap_node();
    if (text.size() > k_soap_max_bytes) {
        if (why) *why = "request larger than 64 KiB";
        return false;
    }
    reader r(text);
    if (r.document(root)) return true;
    if (why) *why = r.why();
    root = soap_node();
    return false;
}

bool soap_read_request(const soap_node& root, soap_request& out) {
    // Reset first, so a false return leaves no operation or token from an earlier request.
    out = soap_request();
    if (root.name != "Envelope") return false;
    const soap_node* body = root.child("Body");
    if (body == nullptr || body->children.empty()) return false;
    out.body_element = &body->children.front();
    out.operation = out.body_element->name;
    const soap_node* header = root.child("Header");
    // The token normally sits inside a Security element, so it is searched at any depth below the
    // header.
    const soap_node* token = header ? header->find("UsernameToken") : nullptr;
    if (token) {
        out.username = token->child_text("Username");
        out.password = token->child_text("Password");
        out.nonce = token->child_text("Nonce");
        out.created = token->child_text("Created");
        // An empty user name or password does not clear this flag; only the nonce and the creation
        // time decide it.
        out.has_token = !out.nonce.empty() && !out.created.empty();
    }
    return true;
}
