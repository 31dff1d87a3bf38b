// Writes the seed corpus of pe_version_fuzz into the directory given as the only
// argument: well-formed PE32+ and PE32 images in each layout the builder offers, and
// every broken variant of both.
#include <cstdio>
#include <exception>
#include <string>

#include "fs/fs.h"
#include "support/pe_builder.h"

using kex::test::PeDefect;
using kex::test::PeFormat;
using kex::test::PeImageOptions;

int main(int argc, char** argv) {
  // Exit status 2 marks a usage error; 1 marks a failure to create the directory or to write an
  // image.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (!kex::fs_make_dirs(dir.c_str())) {
    std::fprintf(stderr, "cannot create %s\n", dir.c_str());
    return 1;
  }
  int written = 0;
  try {
    // Each format gets its own file-name prefix, so both sets of images can share one directory
    // without overwriting each other.
    for (PeFormat format : {PeFormat::kPe32Plus, PeFormat::kPe32}) {
      const std::string prefix = dir + "/" + (format == PeFormat::kPe32 ? "pe32_" : "pe32plus_");
      struct Layout {
        const char* name;
        bool extra_resources;
        bool pad_sections;
      };
      // Only "extra" adds resources, and only "unpadded" leaves the sections unpadded.
      for (const Layout& l : {Layout{"plain", false, true}, Layout{"extra", true, true},
                              Layout{"unpadded", false, false}}) {
        PeImageOptions opts;
        opts.format = format;
        opts.extra_resources = l.extra_resources;
        opts.pad_sections = l.pad_sections;
        kex::test::write_pe_image(prefix + l.name + ".exe", opts);
        ++written;
      }
      // Only the format and the defect are set here; every other option keeps its PeImageOptions
      // default.
      for (PeDefect defect : kex::test::all_pe_defects()) {
        PeImageOptions opts;
        opts.format = format;
        opts.defect = defect;
        kex::test::write_pe_image(prefix + std::string(kex::test::pe_defect_name(defect)) + ".exe",
                                  opts);
        ++written;
      }
    }
  } catch (const std::exception& e) {
    // Any builder exception ends the run with status 1, and images already written stay in place.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // The count is 2 × (3 + the number of defects).
  std::printf("%d seed images in %s\n", written, dir.c_str());
  return 0;
}
