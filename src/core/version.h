/*
 * Gives callers the version text without exposing the build configuration header.
 */
#pragma once
namespace skf {
const char* version_text();
}
