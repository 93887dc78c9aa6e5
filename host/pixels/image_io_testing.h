#pragma once

// For tests of image_io.h: a call from inside reads and writes, where an
// image library could fail by throwing.

#include <functional>
#include <string>

namespace sorvanel::host {

// hook(path), with the path given to ReadImage, WriteImage or
// CheckImageWritable, is called while the file is open in the format's
// library and the library's console is quiet: before each band of pixels a
// write hands over, and once before a read's pixels. It may throw as a
// library would. An empty hook is none. Set it while no image is read or
// written.
void SetImageBandHookForTesting(std::function<void(const std::string& path)> hook);

}  // namespace sorvanel::host
