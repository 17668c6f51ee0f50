/*
 * Turns the chat history into one Markdown document and writes it to a file in the working folder.
 * conversation_markdown builds the text, and export_markdown picks and checks the name, writes
 * that text and returns the path.
 */
#include "tui/export.hpp"

#include "common/file_io.hpp"
#include "common/local_time.hpp"
#include "common/text.hpp"
#include "config.hpp"

namespace tw {

// Each kind gets fixed markup around its text, which is inserted as it is.
std::string conversation_markdown(const std::vector<ChatMessage>& messages) {
  std::string out = "# Tarnwick Conversation\n\n";
  for (const ChatMessage& m : messages) {
    switch (m.kind) {
      case MessageKind::User: out += "## User\n" + m.text + "\n\n"; break;
      case MessageKind::Assistant: out += "## Assistant\n" + m.text + "\n\n"; break;
      case MessageKind::ToolCall: out += "**Tool Call:** `" + m.text + "`\n\n"; break;
      case MessageKind::ToolResult: out += "**Tool Result:** " + m.text + "\n\n"; break;
      case MessageKind::Status: out += "*Status: " + m.text + "*\n\n"; break;
      case MessageKind::Error: out += "**Error:** " + m.text + "\n\n"; break;
      case MessageKind::ModelInfo: out += "*Model: " + m.text + "*\n\n"; break;
    }
  }
  return out;
}

Result<std::string> export_markdown(const std::vector<ChatMessage>& messages,
                                    const std::optional<std::string>& filename, Clock& clock) {
  std::string name;
  if (filename) {
    // A given name with '/', '\\' or '..' anywhere is refused, so "a..b.md" fails along with
    // "../x.md".
    if (filename->find('/') != std::string::npos || filename->find('\\') != std::string::npos ||
        filename->find("..") != std::string::npos)
      return fail("Filename cannot contain path separators or '..'");
    name = *filename;
  } else {
    // The default name carries the clock's local time to the second, so two saves within one
    // second get the same name.
    name = "twk-conversation-" + format_local_time(clock.wall_now(), "%Y%m%d-%H%M%S") + ".md";
  }
  // Without a current directory the name stays relative to wherever we are.
  const auto cwd = current_dir();
  const std::string path = cwd ? join_path(*cwd, name) : name;
  // A FIFO or device of that name is refused instead of blocking the interface.
  if (auto written = replace_file(path, conversation_markdown(messages)); !written)
    return fail("Failed to write " + written.error().text());
  // The path goes through lossy UTF-8 decoding, so the returned text stays valid UTF-8.
  return decode_utf8_lossy(path);
}

}  // namespace tw
