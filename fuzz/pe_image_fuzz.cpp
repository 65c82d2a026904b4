// Hostile driver files for the image loader: the input is the file. Headers, the section table,
// base relocations and the import table come from it as they are, so every field the loader
// reads can be malformed. The loader must lay out what it takes inside its mapping (guard pages
// on both sides make a stray access fault at once) or refuse the file with an ImageError; nothing
// else may escape, and an image taken keeps its sections, entry point and import slots inside.
#include <cstdint>
#include <vector>

#include "fuzz/support/oracle.h"
#include "sim/image/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  try {
    sim::PeImage image(file, "fuzzed.mpd");
    fuzz::Require(image.contains(image.entry()), "the entry point lies outside the image");
    for (const sim::ImageSection& s : image.sections())
      fuzz::Require(s.size == 0 || image.contains(s.start, s.size), "a section lies outside the image");
    for (const sim::ImageImport& import : image.imports()) {
      fuzz::Require(image.contains(import.slot, 4), "an import slot lies outside the image");
      image.bind(import, 0x1234);
    }
  } catch (const sim::ImageError&) {
    // Refused, with its reason.
  }
  return 0;
}
