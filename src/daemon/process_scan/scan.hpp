#pragma once
// The /proc reader sits below the runner, whose orphan scan at exit reads the same table.
#include "core/process_scan/scan.hpp"
