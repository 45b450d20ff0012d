// The definition files of every kind of service manager: paths, arguments,
// restart settings, and quoting that keeps odd values literal.
#include "service/definition.hpp"
#include "service/manager.hpp"
#include "service_fakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::service {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::readFile;
using testing::TempRoot;

// A path with a blank, both quotes, a backslash and the characters the
// formats give meaning to ($ % ; `).
const std::string kOddConfig = "/etc/my conf/it's \"q\" $HOME %n \\ ; `id`.json";

// Builds a definition whose executable and working directory both sit under exeDir, so each test
// picks which awkward characters the directory adds. The config argument is kOddConfig and the
// other arguments are plain words, so any quoting slip shows up as a changed word count.
Definition oddDefinition(const std::string& exeDir) {
  return Definition{
      .Name = "Edge",
      .DisplayName = "Edge agent",
      .Description = "Corvane",
      .Executable = exeDir + "/corvane",
      .Arguments = {"-config", kOddConfig, "-service-name", "Edge", "-display-name", "Edge agent"},
      .WorkingDirectory = exeDir,
  };
}

std::vector<std::string> lines(const std::string& text) {
  // getline drops each line feed and gives no empty element for a final one, so "a\nb\n" becomes
  // {"a", "b"} and empty text becomes an empty vector.
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The line that begins with prefix, without the prefix.
std::string lineAfter(const std::string& text, std::string_view prefix) {
  // Only the first matching line counts, so a prefix that occurs twice is checked only at its
  // first occurrence.
  for (const std::string& line : lines(text)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  // ADD_FAILURE is non-fatal: the test goes on and the empty string returned below makes the
  // caller's comparison fail as well.
  ADD_FAILURE() << "no line starting with " << prefix << " in:\n" << text;
  return {};
}

// What /bin/sh makes of a program that prints words one per line (values never
// hold line feeds, so lines are words).
std::vector<std::string> shellOutput(const std::string& program) {
  SpawnRunner runner;
  // Runs the real /bin/sh, so the quoting is judged by an actual shell parser rather than by a
  // reimplementation.
  Result<std::string> out = runner.output({"/bin/sh", "-c", program});
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  // On failure the empty vector makes the caller's ElementsAreArray fail instead of the test
  // crashing.
  return out.ok() ? lines(*out) : std::vector<std::string>{};
}

// The words a shell sees in a command line.
std::vector<std::string> shellWordsOf(const std::string& commandLine) {
  // The command line is appended unquoted after printf's format, so the shell splits and unquotes
  // it exactly as it would in the rendered file. For example, 'a b' "c" prints two lines, giving
  // {"a b", "c"}.
  return shellOutput("printf '%s\\n' " + commandLine);
}

std::vector<std::string> commandOf(const Definition& def) {
  // The expected word list: the executable first, then the arguments in their order.
  std::vector<std::string> out{def.Executable};
  out.insert(out.end(), def.Arguments.begin(), def.Arguments.end());
  return out;
}

void expectShellSyntaxOk(const std::string& script) {
  SpawnRunner runner;
  // sh -n only parses the script, so commands such as exec and cd are never run. A syntax error
  // gives a nonzero exit, and the failure prints the script.
  EXPECT_TRUE(runner.run({"/bin/sh", "-n", "-c", script}).ok()) << script;
}

TEST(ServiceDefinitionTest, SystemdUnitRestartsAlwaysAndQuotesEveryWord) {
  // The directory adds a blank, "$" and "%", the characters systemd itself expands.
  const Definition def = oddDefinition("/opt/bin dir $x %h");
  const std::string unit = renderSystemdUnit(def);

  // Every word is double-quoted, with "$" doubled to "$$", "%" doubled to "%%", the backslash
  // doubled and each double quote written as \".
  EXPECT_EQ(lineAfter(unit, "ExecStart="),
            R"("/opt/bin dir $x %%h/corvane" "-config" "/etc/my conf/it's \"q\" $$HOME %%n \\ ; `id`.json" )"
            R"("-service-name" "Edge" "-display-name" "Edge agent")");
  // Unlike ExecStart, the working directory is unquoted and only its "%" is doubled; its "$" stays
  // single.
  EXPECT_EQ(lineAfter(unit, "WorkingDirectory="), "/opt/bin dir $x %%h");
  // The leading "-" tells systemd to ignore a missing environment file.
  EXPECT_EQ(lineAfter(unit, "EnvironmentFile="), "-/etc/sysconfig/Edge");
  EXPECT_EQ(lineAfter(unit, "Description="), "Corvane");
  EXPECT_EQ(lineAfter(unit, "Restart="), "always");
  EXPECT_EQ(lineAfter(unit, "RestartSec="), "120");
  EXPECT_EQ(lineAfter(unit, "StartLimitInterval="), "5");
  EXPECT_EQ(lineAfter(unit, "StartLimitBurst="), "10");
  EXPECT_EQ(lineAfter(unit, "WantedBy="), "multi-user.target");
  // No User= line is rendered at all.
  EXPECT_THAT(unit, ::testing::Not(HasSubstr("User=")));
}

// systemd's own parser accepts the unit and finds the executable, whose path
// holds a blank, "$" and "%".
TEST(ServiceDefinitionTest, SystemdAcceptsTheRenderedUnit) {
  // The test is skipped when systemd-analyze is not executable at this path.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempRoot tmp;
  // The blank, "$" and "%" in this directory mean verify passes only if ExecStart escapes them so
  // that systemd resolves the real file.
  const std::string exeDir = (tmp / "bin dir $x %h").string();
  std::filesystem::create_directories(exeDir);
  {
    // The inner braces close each stream, flushing it before the file is chmodded or read by
    // systemd-analyze.
    std::ofstream exe(exeDir + "/corvane");
    exe << "#!/bin/sh\n";
  }
  std::filesystem::permissions(exeDir + "/corvane", std::filesystem::perms(0755));
  const std::filesystem::path unitPath = tmp / "Edge.service";
  {
    std::ofstream unit(unitPath);
    unit << renderSystemdUnit(oddDefinition(exeDir));
  }

  SpawnRunner runner;
  Result<std::string> out =
      runner.output({"/bin/sh", "-c", "systemd-analyze verify \"$1\" 2>&1; echo \"rc=$?\"", "sh", unitPath});
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(*out, HasSubstr("rc=0")) << *out;
}

TEST(ServiceDefinitionTest, SysVScriptRunsTheCommandAsGiven) {
  // This directory adds a single quote and double quotes, which the single-quoted shell form must
  // survive.
  const Definition def = oddDefinition("/opt/it's a \"dir\"");
  const std::string script = renderSysVScript(def);

  expectShellSyntaxOk(script);
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));
  // The rest of the exec line, read by a shell, must split back into exactly the executable
  // followed by the arguments.
  EXPECT_THAT(shellWordsOf(lineAfter(script, "    exec ")), ElementsAreArray(commandOf(def)));
  // The cd line goes on with " ||" after the directory; it is cut there so only the directory's
  // words are checked, and they must form one word.
  EXPECT_THAT(shellWordsOf(lineAfter(script, "    cd ").substr(0, lineAfter(script, "    cd ").find(" ||"))),
              ElementsAreArray({def.WorkingDirectory}));
  EXPECT_EQ(lineAfter(script, "# Default-Start:"), "     2 3 4 5");
  EXPECT_EQ(lineAfter(script, "# Default-Stop:"), "      0 1 6");
  EXPECT_EQ(lineAfter(script, "stdout_log="), "'/var/log/Edge.log'");
  EXPECT_EQ(lineAfter(script, "stderr_log="), "'/var/log/Edge.err'");
  // The daemon is started in the background with its stdout and stderr appended to the two log
  // files.
  EXPECT_THAT(script, HasSubstr(">>\"$stdout_log\" 2>>\"$stderr_log\" &"));
  EXPECT_EQ(lineAfter(script, "    if [ -f "), "'/etc/sysconfig/Edge' ]; then");
}

TEST(ServiceDefinitionTest, UpstartJobRespawnsAndRunsTheCommandAsGiven) {
  const Definition def = oddDefinition("/opt/it's a \"dir\"");
  const std::string job = renderUpstartJob(def);

  // Respawn limit: 10 restarts within 5 seconds.
  EXPECT_EQ(lineAfter(job, "respawn limit "), "10 5");
  EXPECT_EQ(lineAfter(job, "start on "), "filesystem or runlevel [2345]");
  EXPECT_EQ(lineAfter(job, "stop on "), "runlevel [!2345]");
  EXPECT_EQ(lineAfter(job, "description "), "\"Corvane\"");
  EXPECT_THAT(shellWordsOf(lineAfter(job, "    exec ")), ElementsAreArray(commandOf(def)));
  EXPECT_THAT(shellWordsOf(lineAfter(job, "    cd ")), ElementsAreArray({def.WorkingDirectory}));
  EXPECT_EQ(lineAfter(job, "    if [ -f "), "'/etc/sysconfig/Edge' ]; then");

  // The 7 is the length of "script\n", so the slice starts just after that line and ends before
  // "end script". Only that part must parse as sh; the rest of the job is Upstart's own syntax.
  const size_t body = job.find("script\n") + 7;
  expectShellSyntaxOk(job.substr(body, job.find("end script") - body));
}

// openrc-run hands these settings to eval; evaluate them the same way.
TEST(ServiceDefinitionTest, OpenRCSettingsSurviveEval) {
  const Definition def = oddDefinition("/opt/it's a \"dir\" $x");
  const std::string script = renderOpenRCScript(def);

  expectShellSyntaxOk(script);
  EXPECT_TRUE(script.starts_with("#!/sbin/openrc-run\n"));
  EXPECT_EQ(lineAfter(script, "supervisor="), "supervise-daemon");
  // The rendered script runs first in the same shell, so its variable assignments are set before
  // the eval below.
  const std::string load = script + "\n";
  // eval re-splits the values a second time, so each variable must hold its words shell-quoted
  // once more. The "--" between them shows the executable stays one word.
  EXPECT_THAT(shellOutput(load + "eval \"set -- $command -- $command_args\"; printf '%s\\n' \"$@\""),
              ElementsAreArray([&] {
                std::vector<std::string> want{def.Executable, "--"};
                want.insert(want.end(), def.Arguments.begin(), def.Arguments.end());
                return want;
              }()));
  // The directory and both log paths must each come out of eval as exactly one word.
  EXPECT_THAT(shellOutput(load + "eval \"set -- $directory $output_log $error_log\"; printf '%s\\n' \"$@\""),
              ElementsAreArray({def.WorkingDirectory, std::string("/var/log/Edge.log"),
                                std::string("/var/log/Edge.err")}));
}

TEST(ServiceDefinitionTest, NamesMustBeSafeFileNames) {
  // Letters, digits, "-", "_", "." and "@" are accepted, and one character is enough.
  for (const char* good : {"Corvane", "edge-agent_2.1", "agent@edge", "a"}) {
    EXPECT_TRUE(checkServiceName(good).ok()) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", "/etc/passwd", "..", ".hidden", "-x", "a b", "tab\there",
                                "line\nfeed", std::string("nul\0x", 5), "caf\xc3\xa9", "$(id)"}) {
    Status s = checkServiceName(bad);
    ASSERT_FALSE(s.ok()) << log::quote(bad);
    // The message names the refused value as log::quote renders it.
    EXPECT_THAT(s.error().message, HasSubstr("invalid service name " + log::quote(bad))) << s.error().message;
  }
}

TEST(ServiceDefinitionTest, ControlCharactersAreRefusedInEveryValue) {
  Definition def = oddDefinition("/opt/app");
  // The odd values (quotes, "$", "%", blanks) pass; only control characters are refused.
  ASSERT_TRUE(checkDefinition(def).ok());

  // A line feed in an argument would otherwise start new lines, and so new sections, in the
  // rendered unit.
  def.Arguments[1] = "/etc/app.json\n[Service]\nExecStartPre=/bin/rm -rf /";
  Status s = checkDefinition(def);
  ASSERT_FALSE(s.ok());
  // The message shows the refused value quoted, with the line feed written as \n.
  EXPECT_THAT(s.error().message, HasSubstr("invalid argument \"/etc/app.json\\n[Service]"));

  // The carriage return reaches both the executable path and the working directory.
  def = oddDefinition("/opt/app\r");
  EXPECT_FALSE(checkDefinition(def).ok());
}

}  // namespace
}  // namespace corvane::service
