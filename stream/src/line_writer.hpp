#pragma once

// The exact text of the helper's lines to the app: member order, which optional members are
// written as null and which are left out, 32-bit reals in their shortest form.

#include <string>

#include "proto/helper_lines.hpp"

namespace orvel::stream {

std::string write_from_live(const proto::FromLive& message);
std::string write_from_watch(const proto::FromWatch& message);
std::string write_probe(const proto::Probe& probe);
std::string write_source_list(const proto::SourceList& list);

}  // namespace orvel::stream
