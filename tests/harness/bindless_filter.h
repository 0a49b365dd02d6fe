#pragma once
// The validation layer shipped with Debian 12 (1.3.239) cannot see which
// elements of a descriptor array a shader indexes: at every draw and
// dispatch its synchronization validation records an access to *every*
// image written into a bindless binding the pipeline uses. That yields
// hazard reports for images the pass never touches (the prepass "reading"
// the shadow atlas, the main pass "reading" its own attachments), and, in
// turn, reports against those phantom accesses at later barriers.
//
// without_bindless_false_positives() drops exactly those reports, using what
// the program's shaders really access: a hazard on an image reached through
// the bindless set is dropped only when the reporting pipeline does not read
// or write that image, and a hazard whose prior access was a shader access
// through the bindless set is dropped only when no pipeline of the program
// (the upscaler's, with their push descriptors, too) makes that kind of
// access to that image. Every other message stays, so a
// missing barrier before a real shader access is still reported.
#include <string>

namespace qm_test {

std::string without_bindless_false_positives(const std::string& messages);

}  // namespace qm_test
