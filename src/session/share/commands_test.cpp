/*
 * Checks the command table and its grammar without a peer session: lines are parsed and rows
 * looked up, but no handler runs. The tests go from the published list of forms, through the rules
 * for building a table, to accepted and refused lines and the exact values a parsed line carries.
 * Most use the console's own table, so a new or moved row can require changes here.
 */
#include "session/share/commands.h"

#include <gtest/gtest.h>

#include "core/testing.h"

namespace cadrem::share {
namespace {

using test_support::code_of;

// Sixteen bytes as 32 digits, with both lower and upper case letters, so a test can tell the typed
// spelling from one rewritten from the bytes.
const std::string kId = "0123456789abcdef0123456789ABCDEF";

TEST(CommandForms, FortyTwoInOrder) {
  const auto& forms = command_forms();
  // Asserted, not just expected, because the index 21 below needs the list to be long enough. A
  // new row changes this count and may shift that index.
  ASSERT_EQ(forms.size(), 42u);
  EXPECT_EQ(forms.front(), "/bundle-prepare SECTION_MASK");
  EXPECT_EQ(forms[21], "/send STREAM_HEX TEXT");
  EXPECT_EQ(forms.back(), "/stop");
}

TEST(CommandTable, OneRowPerWord) {
  auto none = [](peersession::Session&, const Command&) { return CommandResult{}; };
  // "/b" stands before "/a", so the published order differs from the sorted order used for lookup,
  // and the test sees both.
  const CommandRow good[] = {
      {"/b GRANT_HEX", 2, CommandRow::kIdSubject, nullptr, none},
      {"/a", 1, CommandRow::kNoSubject, nullptr, nullptr},
  };
  auto t = CommandTable::create(good);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->forms(), (std::vector<std::string>{"/b GRANT_HEX", "/a"}));
  ASSERT_TRUE(t->find("/a"));
  EXPECT_EQ(t->find("/a")->form, "/a");
  EXPECT_FALSE(t->find("/c"));
  EXPECT_EQ(code_of(t->parse("/b " + kId)), "ok");
  // The identifier itself is well formed; the line fails because "/a" takes one part and this has
  // two.
  EXPECT_EQ(code_of(t->parse("/a " + kId)), "SHARE_ARGUMENTS_INVALID");

  // The repeated "/a" rows have another row between them and different forms, so they meet only
  // after sorting, and only by word. The other two tables have a word without a slash and a slash
  // without a word.
  const std::vector<std::vector<CommandRow>> bad = {
      // The same word twice, whatever the arguments.
      {{"/a X", 2, CommandRow::kIdSubject, nullptr, none},
       {"/b", 1, CommandRow::kNoSubject, nullptr, none},
       {"/a", 1, CommandRow::kNoSubject, nullptr, none}},
      {{"a", 1, CommandRow::kNoSubject, nullptr, none}},
      {{"/", 1, CommandRow::kNoSubject, nullptr, none}},
  };
  for (const auto& rows : bad) {
    auto refused = CommandTable::create(rows);
    EXPECT_EQ(code_of(refused), "SHARE_COMMAND_TABLE_INVALID") << rows.front().form;
  }
  // The console's own table has every word once, and every form reaches its row.
  for (const auto& form : command_forms()) {
    const auto word = std::string_view(form).substr(0, form.find(' '));
    ASSERT_TRUE(command_table().find(word)) << form;
    // Comparing the whole form shows that the lookup reached this very row and not merely some
    // row.
    EXPECT_EQ(command_table().find(word)->form, form);
  }
}

TEST(CommandGrammar, Table) {
  // Many refused lines sit just past a limit. Dropping two digits of the identifier leaves 15
  // bytes. "7 0 " with 4197 letters is 4201 bytes, one over the document limit. The padded cursor
  // line has 36 bytes after its identifier, where 32 are allowed, and the eleven-digit generation
  // is refused although its value is 1.
  const std::pair<std::string, bool> cases[] = {
      {"/request", true},
      {"/request x", false},
      {"/request " + kId, false},
      {"/Request", false},
      {"", false},
      {"hello", false},
      {"/stop now", false},
      {"/bundle-cancel now", false},
      {"/approve " + kId, true},
      {"/approve " + kId.substr(2), false},
      {"/approve " + kId + " extra", false},
      {"/approve", false},
      {"/send " + kId + " hi there", true},
      {"/send " + kId, false},
      {"/cursor-send " + kId + " 65535 0 1", true},
      {"/cursor-send " + kId + " 65536 0 1", false},
      {"/cursor-send " + kId + " 1 0 2", false},
      {"/cursor-send " + kId + " 1 0", false},
      {"/cursor-send " + kId + " 1 0 1" + std::string(30, ' ') + "x", false},
      {"/document-insert " + kId + " 7 0 two words", true},
      {"/document-insert " + kId + " 4294967295 0 x", false},
      {"/document-insert " + kId + " 7 0", false},
      {"/document-insert " + kId + " 7 0 " + std::string(4197, 'x'), false},
      {"/document-delete " + kId + " 7 0 3", true},
      {"/document-delete " + kId + " 7 0 -3", false},
      {"/bundle-prepare 15", true},
      {"/bundle-prepare 0", false},
      {"/bundle-prepare 16", false},
      {"/bundle-prepare +1", false},
      {"/annotation-request " + kId + " 1", true},
      {"/annotation-request " + kId + " 0", false},
      {"/annotation-request " + kId + " 00000000001", false},
      {"/annotation-request " + kId + " 4294967296", false},
      {"/annotation-open " + kId, true},
      {"/annotation-open " + kId + " 1", false},
      {"/annotation-clear " + kId, true},
      {"/annotation-end " + kId + " " + kId, true},
      {"/annotation-end " + kId, false},
      {"/whiteboard-line " + kId + " 1 2 3 4", true},
      {"/whiteboard-line " + kId + " 1 2 3", false},
      {"/whiteboard-line " + kId + " 1 2 3 65536", false},
      {"/whiteboard-clear " + kId, true},
      {"/whiteboard-clear " + kId + " 1", false},
      {"/log-poll " + kId, true},
  };
  for (const auto& [line, good] : cases) {
    // The message shows at most 80 characters, since one of the lines is over 4000 long.
    EXPECT_EQ(code_of(parse_v2_command(line)), good ? "ok" : "SHARE_ARGUMENTS_INVALID")
        << line.substr(0, 80);
  }
}

TEST(CommandGrammar, ArgumentsAsTyped) {
  // The one space after the identifier is a separator and is dropped; the double space and the
  // trailing space belong to the text and must survive.
  auto send = parse_v2_command("/send " + kId + " a  b ");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->text, "a  b ");
  EXPECT_EQ(send->typed_id, kId);
  EXPECT_EQ(send->id.size(), 16u);
  auto insert = parse_v2_command("/document-insert " + kId + " 7 0 two words");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->numbers[0], 7u);
  EXPECT_EQ(insert->text, "two words");

  Record r = kind_record("v2-sent");
  add_action(r, "/send " + kId + " a b");
  // The record holds its values already quoted, so the expected strings include the quotation
  // marks.
  EXPECT_EQ(r.at("action"), R"("send")");
  EXPECT_EQ(r.at("subject"), "\"" + kId + "\"");
  Record bare = kind_record("v2-requested");
  add_action(bare, "/request");
  // Without an argument the key is absent, not present with an empty value.
  EXPECT_EQ(bare.count("subject"), 0u);
}

}  // namespace
}  // namespace cadrem::share
