#include "stack_depth.h"

#include <cctype>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace wrpimage {
namespace {

// The routine name in a label's first line: the identifier before the parameter list, without
// namespace or class qualifiers ("u32 {anonymous}::RunTrial(AdapterExtension*, ...)" -> RunTrial).
std::string routine_name(const std::string& signature) {
  const std::size_t open = signature.find('(');
  std::string head = signature.substr(0, open);
  const std::size_t space = head.find_last_of(" :*&");
  return space == std::string::npos ? head : head.substr(space + 1);
}

bool identifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// A node's title is its assembler name ("file:name" for a unit's local routine); a stdcall name
// carries "@bytes". Used where the label names no routine (GCC's label of a variadic one).
std::string title_name(const std::string& title) {
  std::string s = title.substr(title.find_last_of(':') == std::string::npos ? 0 : title.find_last_of(':') + 1);
  return s.substr(0, s.find('@'));
}

std::string field(const std::string& line, const std::string& key) {
  const std::string tag = key + ": \"";
  const std::size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  std::string out;
  for (std::size_t i = at + tag.size(); i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out.push_back(line[i + 1] == 'n' ? '\n' : line[i + 1]);
      ++i;
    } else if (line[i] == '"') {
      return out;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

}  // namespace

void add_callgraph_file(CallGraph& graph, const std::string& text) {
  static const std::regex bytes(R"((\d+) bytes \(([a-z,]+)\))");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("node:", 0) == 0) {
      const std::string title = field(line, "title");
      const std::string label = field(line, "label");
      Function& f = graph.functions[title];
      const std::string signature = label.substr(0, label.find('\n'));
      if (f.name.empty()) {
        f.signature = signature;
        f.name = routine_name(signature);
        if (!identifier(f.name)) f.name = title_name(title);
      }
      std::smatch m;
      if (std::regex_search(label, m, bytes)) {
        f.defined = true;
        f.frame = static_cast<std::uint32_t>(std::stoul(m[1].str()));
        f.dynamic = m[2].str() != "static";
      }
    } else if (line.rfind("edge:", 0) == 0) {
      graph.functions[field(line, "sourcename")].callees.push_back(field(line, "targetname"));
    }
  }
}

StackFigures parse_figures(const std::string& text, std::string& error) {
  StackFigures figures;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string kind, name;
    long long value = -1;
    if (!(words >> kind)) continue;
    if (!(words >> name >> value) || value < 0 || (kind != "frame" && kind != "recursion")) {
      error = "line " + std::to_string(number) + ": expected 'frame NAME BYTES' or 'recursion NAME FRAMES'";
      return figures;
    }
    (kind == "frame" ? figures.frames : figures.recursion)[name] = static_cast<std::uint32_t>(value);
  }
  return figures;
}

StackReport stack_depths(const CallGraph& graph, const StackFigures& figures, const std::vector<std::string>& roots) {
  StackReport report;
  std::map<std::string, Depth> memo;
  std::set<std::string> active;
  std::set<std::string> uncounted;

  std::function<Depth(const std::string&)> depth = [&](const std::string& title) -> Depth {
    if (auto hit = memo.find(title); hit != memo.end()) return hit->second;
    const auto it = graph.functions.find(title);
    if (it == graph.functions.end()) return Depth{};
    const Function& f = it->second;
    if (title == "__indirect_call") {
      report.faults.push_back("an indirect call: its target's stack cannot be bounded");
      return Depth{};
    }
    std::uint32_t frame = f.frame;
    if (!f.defined) {
      const auto known = figures.frames.find(f.name);
      if (known == figures.frames.end()) {
        uncounted.insert(f.name);
        return Depth{0, {}};
      }
      frame = known->second;
    }
    if (f.dynamic) report.faults.push_back(f.name + " has a frame the compiler could not bound");

    active.insert(title);
    Depth deepest;
    bool recursive = false;
    for (const std::string& callee : f.callees) {
      if (callee == title) {
        recursive = true;
        continue;
      }
      if (active.count(callee)) {
        report.faults.push_back("recursion through " + f.name + " and " + graph.functions.at(callee).name +
                                " has no bound");
        continue;
      }
      const Depth d = depth(callee);
      if (d.bytes > deepest.bytes || deepest.path.empty()) deepest = d;
    }
    active.erase(title);

    Depth result;
    std::uint32_t frames = 1;
    if (recursive) {
      const auto bound = figures.recursion.find(f.name);
      if (bound == figures.recursion.end() || bound->second == 0) {
        report.faults.push_back(f.name + " calls itself and has no recursion bound");
      } else {
        frames = bound->second;
      }
    }
    result.bytes = frame * frames + deepest.bytes;
    result.path.push_back(frames > 1 ? f.name + " x" + std::to_string(frames) : f.name);
    result.path.insert(result.path.end(), deepest.path.begin(), deepest.path.end());
    memo[title] = result;
    return result;
  };

  for (const std::string& root : roots) {
    bool found = false;
    for (const auto& [title, f] : graph.functions) {
      if (f.name != root || !f.defined) continue;
      found = true;
      report.roots[root] = depth(title);
    }
    if (!found) report.faults.push_back("registered routine " + root + " is not in the call graph");
  }
  report.uncounted.assign(uncounted.begin(), uncounted.end());
  if (const std::string padded = frames_padded_to_16(graph); !padded.empty()) report.faults.push_back(padded);
  return report;
}

std::string frames_padded_to_16(const CallGraph& graph) {
  // Kept 16-byte aligned, every frame that makes a call (return address included) is a multiple
  // of 16; kept 4-byte aligned, only about one in four happens to be.
  constexpr unsigned kEnough = 8;
  unsigned calling = 0;
  for (const auto& [title, f] : graph.functions) {
    if (!f.defined || f.dynamic || f.callees.empty() || f.frame <= 4) continue;  // 4: a tail call, no frame
    if (f.frame % 16 != 0) return "";
    ++calling;
  }
  if (calling < kEnough) return "";
  return "all " + std::to_string(calling) +
         " frames that make calls are padded to 16 bytes: the stack is kept 16-byte aligned, not 4 as in "
         "32-bit ring-0 code (-mpreferred-stack-boundary=2)";
}

}  // namespace wrpimage
