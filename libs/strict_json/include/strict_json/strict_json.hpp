#pragma once
// The typed JSON layer: reader.hpp (typed records), writer.hpp (exact output), document.hpp
// (untyped ordered documents), error.hpp (error values).
#include "strict_json/document.hpp"
#include "strict_json/error.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"
