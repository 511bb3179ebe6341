// What several commands ask of a store's streams: a --stream name resolved to a stream that has
// records, with a message naming the known streams otherwise.
#pragma once

#include <string>

#include "CvnToolStore.h"

namespace Drovik::Corvane::Tool {

// The stream `name` stands for, when it owns blocks in the store; otherwise false with `error`
// naming the streams there are.
bool FindStream(const Store& store, const std::string& name, StreamId& id, Store::StreamSpan& span,
                std::string& error);

}  // namespace Drovik::Corvane::Tool
