/*
 * Turns argv into a Parsed result with CLI11. parseCommandLine declares the global options and
 * every subcommand, binding each value either straight into Options or, where it must be checked
 * or converted later, as text into a Raw. After CLI11 has parsed, it sets the link from whichever
 * of --port, --serial, --uart or --spi was given. checkCommand then converts and checks the Raw
 * texts for the chosen command, throwing CLI::ValidationError at the first problem. Help, version
 * and usage errors come back as text in out or err with run false, and a usage error sets status
 * 2.
 */
#include "ctl/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>

#include <qorvex/driver/value_bounds.hpp>
#include <qorvex/transport/default_paths.hpp>

#include "ctl/registers.hpp"

namespace tornelctl {
namespace {

// Printed under the main help text by app.footer; the 2 it names is the status parseCommandLine
// sets for any usage error.
constexpr const char* kFooter =
    R"(Exit status: 0 done; 1 an operation failed; 2 usage error (nothing sent);
3 no adapter found or the adapter is in use; 129/130/143 interrupted (hang-up,
Ctrl-C, SIGTERM).
Run 'tornelctl COMMAND --help' for a command's options, 'man tornelctl' for more.)";

// A range of ids as help and errors give it: "1 to 2000".
std::string idRange(uint16_t lowest) {
    // The lower end varies: ID arguments pass kLowestDriveId and --can-id passes
    // kLowestAssignedDriveId, over the same upper bound.
    return std::to_string(lowest) + " to " + std::to_string(qorvex::kHighestDriveId);
}

// The rate names, for CLI11's membership check and its message.
std::vector<std::string> rateNames() {
    // The names follow the order of qorvex::kBaudrates; they feed the IsMember checks on --rate
    // and --can-rate and the --can-rate error text.
    std::vector<std::string> names;
    for (const qorvex::KestrixBaudrate_E rate : qorvex::kBaudrates)
        names.push_back(qorvex::baudrateName(rate));
    return names;
}

// "a, b, c"
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    // The separator goes in only once text is non-empty, so an empty list gives "" and one name
    // gives just that name.
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

// Whole text as an unsigned number, decimal or 0x-hex; nullopt otherwise.
std::optional<unsigned long> parseUnsigned(const std::string& text) {
    // strtoul itself would skip leading whitespace and accept '+' or '-' (negating the result), so
    // these forms are refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' ||
        std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    // The size test sends "0x" alone through base 10, where parsing stops at 'x' and fails the end
    // check. Decimal really is base 10, so "010" gives ten, not octal eight.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // Cleared so that an ERANGE seen afterwards comes from this call, for example a value too
    // large for unsigned long.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
    // end == start means no digit was read; *end != '\0' means trailing text such as "12ms" or "
    // 5".
    if (errno != 0 || end == nullptr || *end != '\0' || end == text.c_str()) return std::nullopt;
    return value;
}

// The error for a bad value of a command-line argument.
CLI::ValidationError bad(const std::string& what, const std::string& text,
                         const std::string& expected) {
    // Example: bad("--watchdog", "x", "a time ...") reads "--watchdog: 'x' is not a time ...".
    // parseCommandLine catches it as a CLI::ParseError and ends with status 2.
    return CLI::ValidationError(what + ": '" + text + "' is not " + expected);
}

// Throws rather than returning, so checkCommand stops at the first bad id and the message names
// the text as typed.
uint16_t driveIdOrThrow(const std::string& text) {
    const auto id = parseDriveId(text);
    if (!id)
        throw bad("ID", text,
                  "a CAN id (" + idRange(qorvex::kLowestDriveId) + ", decimal or 0x-hex)");
    return *id;
}

// The parts of the command line that CLI11 keeps as text until parsing has finished.
struct Raw {
    // rate starts as "1M", the same default as Globals::rate. The one-id commands fill id, while
    // watch and flash fill the list ids. mode is shared by the mode command's MODE and watch
    // --mode, and only one subcommand runs.
    std::string port, serial, uart, spi, rate = "1M";
    std::vector<std::string> ids;
    std::string id;
    std::string canId, canRate, watchdog, termination, currentLimit, torqueBandwidth;
    std::string mode;
    std::vector<std::string> targets;
};

// sub is the subcommand CLI11 parsed, and o.command and o.global.link must already be set. Each
// check either fills its field in o or throws CLI::ValidationError, so o is complete only when no
// exception leaves.
void checkCommand(const CLI::App& sub, const Raw& raw, Options& o) {
    const std::string& c = o.command;
    // The one-id commands: an empty id ('') is checked as any other text, so that no
    // command runs without its drive.
    if (c != "watch" && c != "flash" && sub.get_option_no_throw("ID") != nullptr)
        o.ids = {driveIdOrThrow(raw.id)};
    // Only watch and flash bind raw.ids. For flash the list may be empty, which the flash checks
    // further down treat as a request for --all.
    for (const std::string& text : raw.ids) o.ids.push_back(driveIdOrThrow(text));

    // A path given as '' (a variable that was not set) names no file: the command would
    // otherwise fall back to its default (the built-in image, standard output).
    for (const char* name : {"--image", "--csv", "--plot", "FILE"}) {
        const CLI::Option* option = sub.get_option_no_throw(name);
        // count() == 0 means the option was not typed, so the command's own default applies; only
        // a path typed as '' is refused.
        if (option == nullptr || option->count() == 0) continue;
        const std::string text = option->as<std::string>();
        if (text.empty())
            throw CLI::ValidationError(std::string(name) +
                                       ": the path is empty (an unset variable?); give a file");
    }

    // An empty text, whether the option was missing or given as '', leaves its field unset. Only
    // the fields that are set are changed.
    if (c == "config") {
        if (!raw.canId.empty()) {
            const auto v = parseUnsigned(raw.canId);
            // A wider check than parseDriveId: isAssignableDriveId, with kLowestAssignedDriveId as
            // the lower end the message names. The cast to long long is what that check takes.
            if (!v || !qorvex::isAssignableDriveId(static_cast<long long>(*v)))
                throw bad("--can-id", raw.canId,
                          "an id from " + idRange(qorvex::kLowestAssignedDriveId));
            o.config.canId = static_cast<uint16_t>(*v);
        }
        if (!raw.canRate.empty()) {
            // IsMember has already limited --can-rate to rateNames(), and the nullopt test still
            // guards the optional before it is used.
            o.config.canRate = parseRate(raw.canRate);
            if (!o.config.canRate) throw bad("--can-rate", raw.canRate, "one of " + listed(rateNames()));
        }
        if (!raw.watchdog.empty()) {
            const auto v = parseUnsigned(raw.watchdog);
            // The bound is qorvex::kMaxWatchdogMs, and 0 is accepted, which the message calls off.
            if (!v || *v > qorvex::kMaxWatchdogMs)
                throw bad("--watchdog", raw.watchdog, "a time in ms from 0 (off) to 65535");
            o.config.watchdogMs = static_cast<uint32_t>(*v);
        }
        // IsMember limits --termination to "on" or "off", so any text other than "on" here means
        // off.
        if (!raw.termination.empty()) o.config.termination = raw.termination == "on";
        if (!raw.currentLimit.empty()) {
            // The library decides what current is acceptable: a non-null currentLimitFault means
            // it refuses the value.
            const std::optional<float> v = parseFloat(raw.currentLimit, nullptr);
            if (!v || qorvex::currentLimitFault(*v) != nullptr)
                throw bad("--current-limit", raw.currentLimit,
                          "a current in A (a number, 0 or more)");
            o.config.currentLimit = *v;
        }
        if (!raw.torqueBandwidth.empty()) {
            const auto v = parseUnsigned(raw.torqueBandwidth);
            // Capped at 65535 so that the cast to uint16_t below keeps the value unchanged.
            if (!v || *v > 65535)
                throw bad("--torque-bandwidth", raw.torqueBandwidth,
                          "a frequency in Hz from 0 to 65535");
            o.config.torqueBandwidth = static_cast<uint16_t>(*v);
        }
        // At least one change is needed; --force alone changes nothing and is still refused.
        if (!o.config.any())
            throw CLI::ValidationError(
                "config: say what to change (--can-id, --can-rate, --watchdog, "
                "--termination, --current-limit, --torque-bandwidth)");
    }

    // MODE is required for the mode command. watch checks a mode only when --mode was typed, and a
    // mode given as '' fails parseMode like any unknown name.
    if (c == "mode" || (c == "watch" && !raw.mode.empty())) {
        const auto mode = parseMode(raw.mode);
        if (!mode) throw bad("MODE", raw.mode, "a control mode (" + listed(modeNames()) + ")");
        o.mode = *mode;
        o.modeGiven = true;
    }

    if (c == "watch") {
        for (const std::string& text : raw.targets) {
            const std::optional<float> v = parseFloat(text, nullptr);
            if (!v) throw bad("--target", text, "a number");
            o.targets.push_back(*v);
        }
        // Written as !(x >= 0) so that NaN fails as well as negatives; isfinite then refuses
        // infinity.
        if (!(o.durationS >= 0) || !std::isfinite(o.durationS))
            throw CLI::ValidationError("--duration: give a time in seconds, 0 or more");
        // Together these rules mean --target and --enable each need --mode, and any mode other
        // than IDLE needs --enable. IDLE alone watches without commanding motion.
        if (!o.targets.empty() && !o.modeGiven)
            throw CLI::ValidationError("--target needs --mode: the mode says what the targets are");
        if (o.enable && !o.modeGiven)
            throw CLI::ValidationError(
                "--enable needs --mode: say how the drives are to be commanded");
        if (o.modeGiven && o.mode != qorvex::IDLE && !o.enable)
            throw CLI::ValidationError("--mode " + modeName(o.mode) +
                                       " commands motion: add --enable to enable the drives");
        // Example: three ids with two targets fail; one target (applied to all) or three targets
        // (one per drive) pass.
        if (!o.targets.empty() && o.targets.size() != 1 && o.targets.size() != o.ids.size())
            throw CLI::ValidationError(
                "--target: give one value for every drive, or one for all (" +
                std::to_string(o.ids.size()) + " drives, " + std::to_string(o.targets.size()) +
                " values)");
    }

    if (c == "flash") {
        // flash needs exactly one of: a list of IDs, or --all.
        if (o.all && !o.ids.empty())
            throw CLI::ValidationError("flash: give the drives' IDs or --all, not both");
        if (!o.all && o.ids.empty())
            throw CLI::ValidationError("flash: give the drives' IDs, or --all");
        if (o.all && o.wait)
            throw CLI::ValidationError(
                "flash --wait: drives waiting in their bootloader are not found by "
                "--all; give their IDs");
        // This relies on parseCommandLine setting the link before calling checkCommand.
        if (o.allAdapters && o.global.link != Link::UsbDiscovery)
            throw CLI::ValidationError(
                "--all-adapters uses every USB adapter: it does not go with "
                "--port, --serial, --uart or --spi");
    }
}

}  // namespace

// Decimal or 0x-hex through parseUnsigned, then kept only within qorvex::isDriveId. "-1", " 5" and
// "5x" all give nullopt.
std::optional<uint16_t> parseDriveId(const std::string& text) {
    const auto v = parseUnsigned(text);
    if (!v || !qorvex::isDriveId(static_cast<long long>(*v))) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

// This function and the name helpers below it pass straight through to qorvex's name tables.
std::optional<qorvex::KestrixBaudrate_E> parseRate(const std::string& text) {
    return qorvex::baudrateFromName(text);
}

std::string rateText(qorvex::KestrixBaudrate_E rate) { return qorvex::baudrateName(rate); }

std::optional<qorvex::TornelMode_E> parseMode(const std::string& text) {
    return qorvex::tornelModeFromName(text);
}

std::string modeName(qorvex::TornelMode_E mode) { return qorvex::tornelModeName(mode); }

std::vector<std::string> modeNames() { return qorvex::tornelModeNames(); }

// Builds the CLI11 app, handles --version before parsing, then parses, sets the link and rate and
// runs checkCommand. Every exception CLI11 or the checks throw becomes either help text in out or
// an error in err; run is set only on success.
Parsed parseCommandLine(int argc, const char* const argv[]) {
    Parsed parsed;
    Options& o = parsed.options;
    Raw raw;

    CLI::App app{
        "tornelctl: find, inspect, configure, watch and update Tornel drives through a Kestrix adapter",
        "tornelctl"};
    app.footer(kFooter);
    // With fallthrough, an option a subcommand does not know is passed up to the app, so global
    // options such as --json may come after the command.
    app.fallthrough();
    // Exactly one command: none, or a second one, makes parse throw.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "help for every command");

    auto* port =
        app.add_option("--port", raw.port, "open this serial port directly (a by-id path, a pty)");
    auto* serial =
        app.add_option("--serial", raw.serial, "the USB adapter with this serial number");
    auto* uart = app.add_option("--uart", raw.uart,
                                std::string("the adapter on a UART (default ") +
                                    qorvex::kDefaultUartPath + ")")
                     ->expected(0, 1);
    auto* spi = app.add_option("--spi", raw.spi,
                               std::string("the adapter on SPI (default ") +
                                   qorvex::kDefaultSpiPath + ")")
                    ->expected(0, 1);
    // Each pair excludes the other, so any two adapter options together are a CLI11 usage error.
    for (CLI::Option* a : {port, serial, uart, spi})
        for (CLI::Option* b : {port, serial, uart, spi})
            if (a != b) a->excludes(b);
    app.add_option("--rate", raw.rate, "the drives' CAN data rate (default 1M)")
        ->check(CLI::IsMember(rateNames()));
    app.add_flag("--json", o.global.json, "print one JSON document and nothing else on stdout");
    app.add_flag("-q,--quiet", o.global.quiet, "print only what was asked for");
    app.add_flag("-v,--verbose", o.global.verbose, "show the library's log (on stderr)");
    app.add_flag("--no-color", o.global.noColor,
                 "no colours (also when not a terminal, or NO_COLOR set)");
    bool version = false;
    app.add_flag("--version", version, "print the version and exit");

    // Every one-id command binds the same raw.id, which checkCommand reads for whichever command
    // ran.
    auto idArg = [&](CLI::App* sub) {
        sub->add_option("ID", raw.id, "the drive's CAN id")->required();
    };
    // Creates a subcommand that takes a single required drive ID; commands with more options add
    // them to the pointer it returns.
    auto simple = [&](const char* name, const char* what) {
        CLI::App* sub = app.add_subcommand(name, what);
        idArg(sub);
        return sub;
    };

    CLI::App* list = app.add_subcommand("list", "drives on the bus: id, rate, firmware version");
    list->add_flag("--scan", o.scan, "try all four rates and say at which each drive answers");

    simple("info", "the drive's extended diagnostics, firmware version and status word");

    CLI::App* get = simple("get", "read registers by name or id");
    // get and set both fill o.items; only one of them can run, so there is no clash.
    get->add_option("REG", o.items, "register names (temperature) or ids (0x807)")->required();
    CLI::App* set = simple("set", "write registers");
    set->add_option("ASSIGNMENT", o.items, "REG=VALUE, e.g. currentLimit=2.5")->required();

    CLI::App* config =
        simple("config", "CAN id and rate, watchdog, termination, current limit, torque bandwidth");
    config->add_option("--can-id", raw.canId, "new CAN id, " + idRange(qorvex::kLowestAssignedDriveId));
    config->add_option("--can-rate", raw.canRate, "new CAN data rate")
        ->check(CLI::IsMember(rateNames()));
    config->add_option("--watchdog", raw.watchdog, "CAN time-out in ms, 0 = off");
    config->add_option("--termination", raw.termination, "CAN termination resistor")
        ->check(CLI::IsMember({"on", "off"}));
    config->add_option("--current-limit", raw.currentLimit, "current limit in A");
    config->add_option("--torque-bandwidth", raw.torqueBandwidth, "torque bandwidth in Hz");
    config->add_flag("--force", o.force,
                     "give the drive --can-id even when another drive answers at that id");

    simple("save", "store the drive's settings in its flash");
    simple("blink", "blink the drive's LEDs");
    simple("reset", "restart the drive");
    CLI::App* clear = simple("clear", "clear the drive's errors or warnings");
    clear->add_option("WHAT", o.clearWhat, "errors or warnings")
        ->required()
        ->check(CLI::IsMember({"errors", "warnings"}));
    simple("zero", "make the present position the encoder's zero");
    CLI::App* calibrate = simple("calibrate", "start the motor calibration");
    calibrate->add_flag("--output-encoder", o.outputEncoder,
                        "calibrate the output encoder instead");
    CLI::App* test = simple("test-encoder", "start an encoder test");
    test->add_option("ENCODER", o.encoder, "main or output")
        ->required()
        ->check(CLI::IsMember({"main", "output"}));
    CLI::App* mode = simple("mode", "set the control mode");
    mode->add_option("MODE", raw.mode, listed(modeNames()))->required();
    simple("enable", "enable the power stage");
    simple("disable", "disable the power stage");

    CLI::App* backup = simple("backup", "the drive's configuration registers as JSON");
    // Not required: an untyped FILE leaves o.file empty (standard output), while a FILE typed as
    // '' is refused by checkCommand.
    backup->add_option("FILE", o.file, "write it here (default: standard output)");
    CLI::App* restore = simple("restore", "write configuration registers from a backup");
    restore->add_option("FILE", o.file, "the backup")->required();
    restore->add_flag("--dry-run", o.dryRun, "show what would change, write nothing");

    CLI::App* watch = app.add_subcommand("watch", "run the update loop and watch the drives live");
    watch->add_option("ID", raw.ids, "the drives' CAN ids")->required();
    watch->add_option("--duration", o.durationS, "stop after this many seconds (default: Ctrl-C)");
    watch->add_option("--csv", o.csv, "record every cycle of every drive to this CSV file");
    watch->add_option("--plot", o.plot, "at the end, write an SVG chart to this file");
    watch->add_option("--mode", raw.mode, "command the drives in this mode (needs --enable)");
    // expected(1, -1) lets one --target take several values in a row, one per drive.
    watch->add_option("--target", raw.targets, "the mode's target: one for all, or one per drive")
        ->expected(1, -1);
    watch->add_flag("--enable", o.enable,
                    "enable the drives for the watch (disabled again at the end)");

    CLI::App* flash = app.add_subcommand("flash", "write a firmware image into drives");
    // Not required here: checkCommand accepts either IDs or --all, but not both and not neither.
    flash->add_option("ID", raw.ids, "the drives' CAN ids");
    flash->add_flag("--all", o.all, "every drive that answers");
    flash->add_option("--image", o.image,
                      "a raw binary, Intel HEX or ELF image (default: the built-in one)");
    flash->add_flag("--wait", o.wait, "the drives wait in their bootloader already");
    flash->add_flag("--dry-run", o.dryRun, "find the drives and show what would be written");
    flash->add_flag("--all-adapters", o.allAdapters, "every connected USB adapter at once");
    flash->add_flag("--force", o.force,
                    "write an image whose vector table does not look like the drive's firmware");

    CLI::App* image = app.add_subcommand(
        "image", "describe a firmware file: format, addresses, page CRCs, checks (no adapter)");
    image->add_option("FILE", o.file, "a raw binary, Intel HEX or ELF file")->required();

    CLI::App* registers =
        app.add_subcommand("registers", "the register table: names, ids, types (no adapter)");
    registers->add_flag("--names", o.names, "names only, one per line");

    // --version works without a command.
    for (int i = 1; i < argc; ++i) {
        // Checked before parsing so that --version works without a command, which
        // require_subcommand would otherwise refuse; it wins wherever it stands among the
        // arguments.
        if (std::string(argv[i]) == "--version") {
            parsed.out = std::string("tornelctl ") + TORNELCTL_VERSION + "\n";
            return parsed;
        }
    }

    try {
        app.parse(argc, argv);
        // front() cannot be empty here: require_subcommand(1) makes parse throw when no command
        // was given.
        o.command = app.get_subcommands().front()->get_name();
        if (port->count() && raw.port.empty())
            throw CLI::ValidationError("--port: the path is empty (an unset variable?); give a port");
        // The comma sets both fields. The mutual excludes leave at most one of these four tests
        // true, and with none the link stays UsbDiscovery.
        if (port->count()) o.global.link = Link::Port, o.global.device = raw.port;
        if (serial->count()) o.global.link = Link::Serial, o.global.device = raw.serial;
        if (uart->count()) o.global.link = Link::Uart, o.global.device = raw.uart;
        if (spi->count()) o.global.link = Link::Spi, o.global.device = raw.spi;
        o.global.rate = *parseRate(raw.rate);
        // Runs last because the flash checks read o.global.link.
        checkCommand(*app.get_subcommands().front(), raw, o);
    } catch (const CLI::CallForHelp&) {
        parsed.out = app.help();
        return parsed;
    } catch (const CLI::CallForAllHelp&) {
        parsed.out = app.help("", CLI::AppFormatMode::All);
        return parsed;
    } catch (const CLI::ParseError& e) {
        std::string message = e.what();
        // A word that is no command reads better as such than as "a command is required".
        if (app.get_subcommands().empty()) {
            for (const std::string& word : app.remaining()) {
                if (!word.empty() && word[0] != '-') {
                    message = "unknown command '" + word + "'";
                    break;
                }
            }
        }
        // Status 2 means nothing was sent; run stays false.
        parsed.status = 2;
        parsed.err =
            "tornelctl: " + message + "\nRun 'tornelctl --help' for the commands and options.\n";
        return parsed;
    }
    parsed.run = true;
    return parsed;
}

}  // namespace tornelctl
