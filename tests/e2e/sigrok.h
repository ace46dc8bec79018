// sigrok-cli as an independent judge of a logic trace: runs one protocol
// decoder over a VCD file and returns the annotations of one class.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace e2e {

// One annotation: its text and the samples it spans, a sample being 10 ns
// of the trace from its first time on.
struct Annotation {
    uint64_t start, end;
    std::string text;
};

// `decoder`: sigrok-cli's -P argument ("uart:baudrate=115200:tx=USART1_TX"),
// `annotation`: its -A class ("tx-data"). The trace is read at 10 ns
// resolution (downsampled from its 1 ns timescale), plenty for the board's
// fastest line (SPI1 at 562.5 kHz). Each result is one annotation's text,
// without the "decoder-1: " that sigrok-cli puts first.
inline std::vector<Annotation> sigrok_annotations(const std::string &vcd, const std::string &decoder,
                                              const std::string &annotation, std::string *errors = nullptr) {
    // Stacked decoders ("onewire_link:owr=OW,onewire_network"): the top one's.
    const std::string top = decoder.substr(decoder.rfind(',') + 1);
    const std::string id = top.substr(0, top.find(':'));
    const std::string cmd = "sigrok-cli -I vcd:downsample=10 -i '" + vcd + "' -P '" + decoder + "' -A '" + id + "=" +
                            annotation + "' --protocol-decoder-samplenum 2>&1";
    std::vector<Annotation> out;
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int status = pclose(p);
    // "<start>-<end> <id>-1: <text>"
    const std::string tag = " " + id + "-1: ";
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = std::min(text.find('\n', pos), text.size());
        const std::string line = text.substr(pos, nl - pos);
        const size_t dash = line.find('-'), at = line.find(tag);
        unsigned long long a = 0, b = 0;
        if (dash != std::string::npos && at != std::string::npos && std::sscanf(line.c_str(), "%llu-%llu", &a, &b) == 2)
            out.push_back({a, b, line.substr(at + tag.size())});
        else if (errors)
            *errors += line + "\n";
        pos = nl + 1;
    }
    if (errors && status != 0) *errors += "sigrok-cli exit status " + std::to_string(status) + "\n";
    return out;
}

// The annotations' texts alone.
inline std::vector<std::string> sigrok_decode(const std::string &vcd, const std::string &decoder,
                                              const std::string &annotation, std::string *errors = nullptr) {
    std::vector<std::string> texts;
    for (const Annotation &a : sigrok_annotations(vcd, decoder, annotation, errors)) texts.push_back(a.text);
    return texts;
}

// Decoded bytes ("54", "0A", ...) as the string they spell.
inline std::string hex_bytes(const std::vector<std::string> &hex) {
    std::string s;
    for (const std::string &h : hex) s += char(std::stoi(h, nullptr, 16));
    return s;
}

}  // namespace e2e
