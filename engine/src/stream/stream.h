#pragma once

// The split of a stream's transcript into a committed part that never changes again
// and a tentative rest.

#include "core/handles.h"

namespace sonaro {

struct SplitChanges {
  bool committed = false;
  bool tentative = false;
};

// Recomputes the committed text, the tentative text and the stable prefix from the
// session's full text after a successful feed (final false) or finalize (final true).
SplitChanges stream_transcript(sonaro_session &session, bool final);

// Moves a byte position back to the start of the UTF-8 character it falls in.
size_t cut_back(const std::string &text, size_t pos);

}  // namespace sonaro
