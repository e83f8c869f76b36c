// Printing one document on one local queue with the Tarnel's options, by one
// of three roads: a job with a PIN straight to the printer over IPP as a held
// job; else silently through the PDF printing program (SumatraPDF) when the
// computer has it; else through the shell's PrintTo verb, once per copy.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/print/caps.hpp"
#include "internal/print/queues.hpp"

namespace tarnel::print {

inline const Error ErrNotOnComputer = NewError("that printer is not on this computer");
// A queue name that cannot be passed on safely (a double quote, a control character).
inline const Error ErrRefusedQueueName = NewError("printer name not allowed");
inline const Error ErrNoPin = NewError("esta impresora no admite PIN desde este equipo");
inline const Error ErrPaperWithoutSumatra = NewError(
    "sin SumatraPDF este equipo no puede elegir el tamaño de papel (instálalo en C:\\Program "
    "Files\\SumatraPDF)");

// The Tarnel's copies and job options ("duplex", "color", "paper", "pin") as print options.
Options OptionsFrom(int64_t copies, const std::map<std::string, json::Value>& options);

// Prints file on queue, within 3 minutes. local: this computer's queues as
// the caller keeps them (nothing is listed here); a name found there is used
// as this computer writes it, one not found as given, and a queue that is
// missing fails on the road taken. An empty name is ErrNotOnComputer.
Error Print(std::string_view queue, const std::filesystem::path& file, const Options& o,
            const std::vector<Info>& local = {});

// The configured path of the PDF printing program (stored trimmed).
void ConfigureSumatra(std::string_view path);
std::string ConfiguredSumatra();
// The program to use, or empty: the first candidate that is a file.
std::string sumatra();
// The places the program is looked for, in order: the configured path, then
// (on Windows) SumatraPDF.exe beside the executable and in the SumatraPDF
// folder of LOCALAPPDATA, ProgramFiles and ProgramFiles(x86).
std::vector<std::filesystem::path> sumatraCandidates(const std::string& configured,
                                                     const std::filesystem::path& exe_dir,
                                                     const std::function<std::string(const char*)>& env);

// "2x,duplex,monochrome,paper=A4,fit": the program's print settings.
std::string sumatraSettings(const Options& o);
std::vector<std::string> sumatraArgs(std::string_view queue, const Options& o,
                                     const std::filesystem::path& file);
// The script that hands file to the shell's PrintTo verb for queue, once.
std::string printToScript(const std::filesystem::path& file, std::string_view queue);
// The script that prints the printer address of queue's port.
std::string portHostScript(std::string_view queue);

namespace detail {
// This platform's candidates for the configured path (see sumatraCandidates).
std::vector<std::filesystem::path> platformSumatraCandidates(const std::string& configured);
}  // namespace detail

}  // namespace tarnel::print
