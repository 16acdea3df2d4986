/*
 * Has a Python child process parse a reply body. The body goes to a file in the test box root, a
 * script prints one line of hex per value, and the lines are decoded here in the same order. The
 * script is written on the first call and its path kept; the body file has one fixed name, so
 * calls must not overlap.
 */
#include "python_reader.h"

#include <sstream>

#include "box_process.h"
#include "shell.h"

std::vector<std::string> read_with_python(const char* kind, const std::string& body,
                                          const std::vector<std::string>& queries) {
    static const std::string script = [] {
        std::string path = test_box_root() + "/read_reply.py";
        write_text_file(path, R"(import sys, json, xml.etree.ElementTree as ET
def out(v): print(v.encode('utf-8').hex())
if sys.argv[1] == 'xml':
    root = ET.parse(sys.argv[2]).getroot()
    out(root.tag)
    for q in sys.argv[3:]:
        if q.startswith('#'): out(str(len(root.findall(q[1:]))))
        elif q.startswith('!'): out(' '.join(e.tag for e in root.findall(q[1:])))
        else:
            t = root.findtext(q)
            out('<none>' if t is None else t)
else:
    d = json.load(open(sys.argv[2], encoding='utf-8'))
    for k in sorted(d): out(k + '=' + str(d[k]))
)");
        return path;
    }();
    std::string file = test_box_root() + "/reply_body";
    write_text_file(file, body);
    std::string cmd = "python3 " + script + " " + kind + " " + file;
    for (const auto& q : queries) cmd += " " + shell_quote(q);
    std::string out;
    // A non-zero exit, as after a parse exception, drops any values already printed.
    if (run_client(cmd, &out) != 0) return {};
    std::vector<std::string> values;
    std::istringstream lines(out);
    std::string hex;
    while (std::getline(lines, hex)) {
        std::string v;
        // "c3a9" becomes the bytes 0xC3 0xA9; a blank line still yields one empty value.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) v += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
        values.push_back(v);
    }
    return values;
}
