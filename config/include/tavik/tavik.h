#ifndef TAVIK_TAVIK_H
#define TAVIK_TAVIK_H

// Everything a program needs to log, in one include: the registry of named
// loggers (tavik::logger, tavik::root, tavik::setLevels), configuration
// files (tavik::configure), the one-call set-ups (tavik::consoleLogger ...),
// the sinks, and under C++20 with {fmt} the formatting front-end
// (tavik::info, TAVIK_INFO ...).

#include "tavik/config/configure.h"
#include "tavik/config/levels.h"
#include "tavik/config/registry.h"
#include "tavik/config/setup.h"
#include "tavik/logger/logger.h"
#include "tavik/record/layout.h"
#include "tavik/record/record.h"
#include "tavik/record/scoped_fields.h"
#include "tavik/sinks/async_sink.h"
#include "tavik/sinks/console_sink.h"
#include "tavik/sinks/crash_handler.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/syslog_sink.h"

#if (__cplusplus >= 202002L ||                          \
     (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)) && \
    __has_include("tavik/format/log.h")
#include "tavik/format/log.h"
#endif

#endif  // TAVIK_TAVIK_H
