// The deepest stack each registered routine can reach, from the compiler's call graph with frame
// sizes (GCC's -fcallgraph-info=su, one .ci file per unit). Routines written in assembly and
// bounded recursion are described by a small figures file; anything else the graph cannot bound
// (a dynamic frame, an indirect call, recursion without a bound) is a fault.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wrpimage {

struct Function {
  std::string name;       // the plain routine name, from the label
  std::string signature;  // the label's first line
  std::uint32_t frame = 0;
  bool defined = false;   // its frame size is known
  bool dynamic = false;   // a frame the compiler could not bound
  std::vector<std::string> callees;  // by title
};

struct CallGraph {
  std::map<std::string, Function> functions;  // by title
};

// Adds the nodes and edges of one .ci file.
void add_callgraph_file(CallGraph& graph, const std::string& text);

struct StackFigures {
  std::map<std::string, std::uint32_t> frames;     // routine name -> bytes (assembly routines)
  std::map<std::string, std::uint32_t> recursion;  // routine name -> deepest number of frames
};
// "frame NAME BYTES" and "recursion NAME FRAMES" lines; '#' starts a comment.
StackFigures parse_figures(const std::string& text, std::string& error);

struct Depth {
  std::uint32_t bytes = 0;
  std::vector<std::string> path;  // routine names, outermost first; "NAME xN" for a recursion
};

struct StackReport {
  std::map<std::string, Depth> roots;
  std::vector<std::string> faults;
  std::vector<std::string> uncounted;  // called routines with no known frame (host services)
};

// Also faults a graph whose frames show a stack kept 16-byte aligned (frames_padded_to_16).
StackReport stack_depths(const CallGraph& graph, const StackFigures& figures, const std::vector<std::string>& roots);

// Non-empty (the fault) when every frame that makes a call (more than its return address: a frame
// of 4 bytes only tail-calls), of at least eight, is a multiple of 16 bytes.
std::string frames_padded_to_16(const CallGraph& graph);

}  // namespace wrpimage
