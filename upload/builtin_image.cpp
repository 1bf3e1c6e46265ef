// The uploader of the built-in image lives beside the image, in tornel_image, so that
// libqorvex carries no firmware and only the programs that flash this image link it.
#include <qorvex/upload/uploader.hpp>

#include "upload/tornel_bin.hpp"

namespace qorvex {

Uploader::Uploader(Kestrix* kestrix) : Uploader(kestrix, tornel_bin, tornel_bin_len) {}

}  // namespace qorvex
