// The texts the program prints whole: see texts.h.
#include "texts.h"

#include "host.h"

#include <cstdio>

namespace {
#include "texts.inc" // kBannerText, kUsageText, kHelpText, kVersionText
} // namespace

std::string_view banner_text() { return kBannerText; }
std::string_view usage_text() { return kUsageText; }
std::string_view help_text() { return kHelpText; }
std::string_view version_text() { return kVersionText; }

void logo() { put_text(stderr, banner_text()); }
void usage() { put_text(stderr, usage_text()); }
