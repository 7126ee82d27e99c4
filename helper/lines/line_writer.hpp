#pragma once

// The exact text of the helper's lines to the app, made from the records of proto/ by their
// declared fields: member order, which optional members are written as null and which are left
// out (the records mark where the helper's lines differ from the app's rules), 32-bit reals in
// their shortest form. An enum's `unknown` and a union's unknown kind are never sent: they throw.

#include <string>

#include "proto/helper_lines.hpp"

namespace orvel::helper::lines {

std::string writeFromLive(const proto::FromLive& message);
std::string writeFromWatch(const proto::FromWatch& message);
std::string writeProbe(const proto::Probe& probe);
std::string writeSourceList(const proto::SourceList& list);

}  // namespace orvel::helper::lines
