/*
 * Runs the `zelk` program. main copies argv into words and hands them to dispatch, which routes on
 * the first word to one subcommand function. Every failure is caught in main and printed as a
 * single "zelk: …" line on standard error, with the status carried by CommandError or 1 for any
 * other exception. Signal handling is set up in dispatch only after the judge helper has been
 * ruled out.
 */
#include "companion/companion_cli.h"

#include <iostream>
#include <string>
#include <vector>

#include "companion/activity_command.h"
#include "companion/bases_command.h"
#include "companion/command_args.h"
#include "companion/index_command.h"
#include "companion/interrupt_watch.h"
#include "companion/judge_server.h"
#include "companion/proposals_command.h"
#include "companion/settings_command.h"
#include "companion/token_command.h"
#include "companion/ui_command.h"
#include "companion/watch_command.h"
#include "devmodes/install_model.h"

namespace zelk::companion::CompanionCLI {
namespace {

constexpr const char* kHelp =
    "zelk: sets up zelk-mcp on this computer (bases, indexes, settings, the judge)\n"
    "\n"
    "  zelk bases list|add|rename|remove|check   the bases AI apps can search\n"
    "  zelk index [NAME...]                      build base indexes now\n"
    "  zelk watch                                keep every base's index current\n"
    "  zelk proposals list|approve|decline       bases the AI apps proposed\n"
    "  zelk settings get|set|unset               prefs.json\n"
    "  zelk token http|ext                       a fresh token file for a network server\n"
    "  zelk model install FOLDER                 install the embedding model from FOLDER\n"
    "  zelk activity [--since 7d] [--json]       what the AI apps did with your documents\n"
    "  zelk ui [--port N] [--no-open]            the dashboard in your browser\n"
    "  zelk --floorserve [7b] --socket PATH      the answerability judge helper (zelk-mcp\n"
    "                                            starts it; needs judgeEndpoint set)\n"
    "\n"
    "Each command takes --help. Exit status: 0 done, 1 a problem (said on standard error),\n"
    "2 a wrong command line.\n";

constexpr const char* kModelHelp =
    "zelk model install FOLDER: install the embedding model (bge-small-en-v1.5) from FOLDER,\n"
    "which holds model.safetensors and vocab.txt, into the models folder zelk-mcp reads.\n";

// Accepts only "install FOLDER": the first positional must be "install" and there must be exactly
// two positionals.
int model(const std::vector<std::string>& words) {
  CommandArgs args(words, "zelk model");
  if (args.has("--help")) {
    std::cout << kModelHelp;
    return kExitOK;
  }
  if (args.positional().empty() || args.positional()[0] != "install") {
    throw usageError("usage: zelk model install FOLDER (see zelk model --help)");
  }
  args.expect(2, 2, "zelk model install FOLDER");
  return InstallModel::run(args.positional()[1], "zelk model install");
}

// JudgeServer::parse fills `why` when it rejects the words, and that text becomes the usage error.
int floorserve(const std::vector<std::string>& words) {
  std::string why;
  std::optional<JudgeServer::Options> options = JudgeServer::parse(words, &why);
  if (!options) throw usageError(why);
  return JudgeServer::run(*options);
}

// Help words and --floorserve are handled before InterruptWatch::start, so the judge helper keeps
// the process's default signal mask.
int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) throw usageError("say what to do (see zelk --help)");
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return kExitOK;
  }
  if (command == "--floorserve") return floorserve(rest);
  // The judge helper lives detached for hours and keeps default signal handling; the other
  // commands take Ctrl-C as a request to stop between steps.
  InterruptWatch::start();
  if (command == "bases") return basesCommand(rest);
  if (command == "index") return indexCommand(rest);
  if (command == "watch") return watchCommand(rest);
  if (command == "proposals") return proposalsCommand(rest);
  if (command == "settings") return settingsCommand(rest);
  if (command == "token") return tokenCommand(rest);
  if (command == "model") return model(rest);
  if (command == "activity") return activityCommand(rest);
  if (command == "ui") return uiCommand(rest);
  throw usageError("no command \"" + command + "\" (see zelk --help)");
}

// One line: a message that spans lines would read as several problems.
std::string oneLine(std::string text) {
  // Carriage returns are replaced along with newlines, so the message stays on one line.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

// Standard output is flushed before anything is written to standard error, so a report already
// printed appears before the error line.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    int status = dispatch(args);
    std::cout.flush();
    return status;
  } catch (const CommandError& error) {
    std::cout.flush();
    std::cerr << "zelk: " << oneLine(error.what()) << std::endl;
    return error.status;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "zelk: " << oneLine(error.what()) << std::endl;
    return kExitProblem;
  }
}

}  // namespace zelk::companion::CompanionCLI
