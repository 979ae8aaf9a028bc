#pragma once
// Launch records are written below the runner, which records every launch; this name stays for
// the session commands that read them.
#include "core/secret_redaction/logging/launch_records.hpp"
