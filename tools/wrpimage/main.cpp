// wrpimage: checks of the shipped driver image.
//   wrpimage check IMAGE [--symbols IMAGE.dbg] [--objdump PROGRAM]
//       imports (SCSIPORT.SYS only, only the driver's port services), relocations, entry,
//       undefined symbols, host service calls and post-486 instructions; exit 1 on a fault.
//   wrpimage stack --limit BYTES --figures FILE --output FILE --root NAME... DIR...
//       the deepest stack of each registered routine from the .ci call graphs under DIR;
//       writes the figures to FILE and exits 1 when one passes BYTES or cannot be bounded
//       (the figures then go to FILE.failed, and FILE is removed).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image_check.h"
#include "stack_depth.h"

namespace {

int usage() {
  std::cerr << "usage: wrpimage check IMAGE [--symbols IMAGE.dbg] [--objdump PROGRAM]\n"
               "       wrpimage stack --limit BYTES --figures FILE --output FILE --root NAME... DIR...\n";
  return 2;
}

std::string slurp(const std::string& path, bool& ok) {
  std::ifstream in(path);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int check(const std::vector<std::string>& args) {
  wrpimage::CheckSettings settings;
  std::string path, symbols_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--objdump" && i + 1 < args.size()) settings.objdump = args[++i];
    else if (args[i] == "--symbols" && i + 1 < args.size()) symbols_path = args[++i];
    else if (path.empty() && args[i].rfind("--", 0) != 0) path = args[i];
    else return usage();
  }
  if (path.empty()) return usage();
  std::optional<wrpimage::Image> image, symbols;
  try {
    image = wrpimage::read_image(path);
    if (!symbols_path.empty()) symbols = wrpimage::read_image(symbols_path);
  } catch (const sim::ImageError& e) {
    std::cerr << "wrpimage: " << e.what() << "\n";
    return 1;
  }
  if (symbols) settings.symbols = &*symbols;
  const wrpimage::CheckResult result = wrpimage::check_image(path, *image, settings);
  for (const std::string& f : result.faults) std::cout << "fault: " << f << "\n";
  std::cout << path << ": " << (result.faults.empty() ? "ok" : std::to_string(result.faults.size()) + " fault(s)");
  for (const std::string& n : result.notes) std::cout << "; " << n;
  std::cout << "\n";
  return result.faults.empty() ? 0 : 1;
}

int stack(const std::vector<std::string>& args) {
  long long limit = -1;
  std::string figures_path, output;
  std::vector<std::string> roots, dirs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--limit" && has_value) limit = std::stoll(args[++i]);
    else if (args[i] == "--figures" && has_value) figures_path = args[++i];
    else if (args[i] == "--output" && has_value) output = args[++i];
    else if (args[i] == "--root" && has_value) roots.push_back(args[++i]);
    else if (args[i].rfind("--", 0) != 0) dirs.push_back(args[i]);
    else return usage();
  }
  if (limit <= 0 || figures_path.empty() || output.empty() || roots.empty() || dirs.empty()) return usage();

  bool ok = false;
  std::string error;
  const wrpimage::StackFigures figures = wrpimage::parse_figures(slurp(figures_path, ok), error);
  if (!ok || !error.empty()) {
    std::cerr << "wrpimage: " << figures_path << ": " << (ok ? error : "cannot read") << "\n";
    return 1;
  }
  wrpimage::CallGraph graph;
  std::size_t files = 0;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      if (it->path().extension() != ".ci") continue;
      wrpimage::add_callgraph_file(graph, slurp(it->path().string(), ok));
      ++files;
    }
  }
  if (files == 0) {
    std::cerr << "wrpimage: no call graph (.ci) files under the given folders\n";
    return 1;
  }

  wrpimage::StackReport report = wrpimage::stack_depths(graph, figures, roots);
  std::ostringstream text;
  text << "Deepest stack of each registered routine (bytes, limit " << limit << "; the host's own services not counted)\n";
  for (const std::string& root : roots) {
    const auto it = report.roots.find(root);
    if (it == report.roots.end()) continue;
    text << "  " << root << ": " << it->second.bytes << "\n    ";
    for (std::size_t i = 0; i < it->second.path.size(); ++i) text << (i ? " > " : "") << it->second.path[i];
    text << "\n";
    if (it->second.bytes > static_cast<unsigned long long>(limit)) {
      report.faults.push_back(root + " reaches " + std::to_string(it->second.bytes) + " bytes, past " + std::to_string(limit));
    }
  }
  text << "Not counted (no frame known): ";
  for (std::size_t i = 0; i < report.uncounted.size(); ++i) text << (i ? ", " : "") << report.uncounted[i];
  text << "\n";
  for (const std::string& f : report.faults) text << "fault: " << f << "\n";
  // A report with faults goes beside the output, and no output is left behind, so that a build
  // step producing the output runs again until the figures pass.
  const std::string written = report.faults.empty() ? output : output + ".failed";
  std::filesystem::remove(report.faults.empty() ? output + ".failed" : output);
  std::ofstream(written) << text.str();
  // The console gets the deepest routine and the faults; the file has every routine and path.
  std::string deepest;
  std::uint32_t bytes = 0;
  for (const auto& [root, d] : report.roots) {
    if (d.bytes >= bytes) {
      bytes = d.bytes;
      deepest = root;
    }
  }
  std::cout << "stack depth: deepest " << deepest << ", " << bytes << " of " << limit << " bytes (" << written << ")\n";
  for (const std::string& f : report.faults) std::cout << "fault: " << f << "\n";
  return report.faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "check") return check(args);
    if (command == "stack") return stack(args);
  } catch (const std::exception& e) {
    std::cerr << "wrpimage: " << e.what() << "\n";
    return 2;
  }
  return usage();
}
