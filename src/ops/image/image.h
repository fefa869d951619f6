// ImageDecoder: one encoded image (PNG, JPEG, TIFF, WebP, BMP, PNM or
// JPEG 2000 bytes) decoded on the host into an 8-bit HWC tensor. The module
// has no registration operation: the registry builder pushes its row itself.
#pragma once

#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::image {

// Claims a rank-1 uint8 input and a rank-3 uint8 output whose channel
// dimension fits pixel_format ("RGB", "BGR" or "Grayscale").
ClaimDecision image_decoder_claim(const NodeView& node);
// Decodes at translation time; undecodable or empty input gives [0, 0, C].
Status image_decoder_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::image
