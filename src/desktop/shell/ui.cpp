/*
 * Lets worker threads and the GTK thread ask the user through dialogs on the application's window,
 * blocking the caller until there is an answer. choose and message pass a function that builds the
 * dialog to on_window, which has it run on the GTK thread and waits on a shared Wait that the
 * response handler finishes. mu_ guards the window, its generation and the answers; attach and
 * detach raise the generation, so a request ends with the window it was made for. Without a window
 * choose gives an empty path, and message uses a box of its own or standard error.
 */
#include "desktop/shell/ui.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/ignore.h"

namespace cadrem::shell {

namespace {

#ifdef CADREM_SHELL_TEST_DIALOGS
constexpr size_t kMaxTestAnswers = 256;

std::optional<FileDialog> dialog_kind(std::string_view word) {
  if (word == "open") return FileDialog::kOpen;
  if (word == "save") return FileDialog::kSave;
  if (word == "folder") return FileDialog::kFolder;
  return std::nullopt;
}
#endif

void to_standard_error(std::string_view text, bool question) {
  // The line is put together first and handed over in a single write; for a question it also
  // states the answer that message returns.
  std::string out = "Cadrem: " + std::string(text) + (question ? " [answered No]\n" : "\n");
  ignore_result(::write(STDERR_FILENO, out.data(), out.size()),
                "nothing to do when standard error is gone");
}

GtkWidget* message_dialog(GtkWindow* parent, std::string_view text, bool question) {
  auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  // The text goes in through %s, so a percent sign in it is shown as it is.
  GtkWidget* d = gtk_message_dialog_new(
      parent, flags, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Cadrem");
  // Pressing Enter on a question answers No, so agreeing takes a deliberate choice.
  if (question) gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  return d;
}

}  // namespace

// done and answer are under ui->mu_; not marked, since the waiter holds that lock as its own mu_,
// which the check cannot tell is the same.
struct Ui::Wait {
  Ui* ui = nullptr;
  bool done = false;
  std::optional<std::string> answer;
  // Takes mu_ itself, so the caller must not hold it. Waiters share one condition variable, so
  // they all wake and each looks at its own done flag.
  void finish(std::optional<std::string> a) {
    MutexLock lock(ui->mu_);
    done = true;
    answer = std::move(a);
    ui->cv_.notify_all();
  }
};

Ui::Ui() {
#ifdef CADREM_SHELL_TEST_DIALOGS
  const char* path = std::getenv("CADREM_TEST_DIALOGS");
  if (path == nullptr || *path == '\0') return;
  test_dialogs_ = true;
  std::ifstream in(path);
  std::string line;
  size_t count = 0;
  while (count < kMaxTestAnswers && std::getline(in, line)) {
    ++count;
    size_t space = line.find(' ');
    auto kind = dialog_kind(std::string_view(line).substr(0, space));
    if (!kind) continue;
    // "folder /tmp" gives the answer "/tmp"; "open " and a bare "open" both give an empty one,
    // which means a dialog closed without a choice.
    answers_[*kind].push_back(space == std::string::npos ? "" : line.substr(space + 1));
  }
#endif
}

std::optional<std::string> Ui::scripted_answer(FileDialog kind) {
  MutexLock lock(mu_);
  if (!test_dialogs_) return std::nullopt;
  // A reference into used_, so the step to the next answer is remembered for each kind. A list
  // that has run out gives nullopt, which choose turns into an empty path.
  size_t& next = used_[kind];
  const auto& list = answers_[kind];
  if (next >= list.size()) return std::nullopt;
  return list[next++];
}

void Ui::attach(void* gtk_window) {
  MutexLock lock(mu_);
  window_ = gtk_window;
  ++generation_;
}

void Ui::set_display_thread() {
  MutexLock lock(mu_);
  display_thread_ = std::this_thread::get_id();
}

void Ui::detach() {
  {
    MutexLock lock(mu_);
    window_ = nullptr;
    // Waits in on_window compare this number with the one they started with, so raising it and
    // then notifying makes them return without an answer.
    ++generation_;
    cv_.notify_all();
  }
  // File dialogs still open go with the window; their waits were released above.
  auto open = std::move(natives_);
  // The loop below walks the local set, and natives_ is already empty while the dialogs are being
  // destroyed.
  natives_.clear();
  for (void* d : open) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
    g_object_unref(d);
  }
}

std::optional<std::string> Ui::on_window(const Context& ctx,
                                         UniqueFunction<void(void*, std::shared_ptr<Wait>)> fn) {
  MutexLock lock(mu_);
  if (window_ == nullptr) return std::nullopt;
  uint64_t generation = generation_;
  void* window = window_;
  bool here = display_thread_ && *display_thread_ == std::this_thread::get_id();
  auto wait = std::make_shared<Wait>();
  wait->ui = this;
  // Released before any dialog code runs: finish takes mu_, and g_main_context_invoke_full may
  // call its function at once on this thread.
  lock.unlock();

  if (here) {
    // Asked on the GTK thread itself: the answer comes from a nested loop.
    auto hook = ctx.after_func([] { g_main_context_wakeup(nullptr); });
    fn(window, wait);
    for (;;) {
      {
        MutexLock l(mu_);
        if (wait->done || generation_ != generation || ctx.done()) break;
      }
      // Sleeps until there is something to handle. A cancelled ctx is no event by itself, which is
      // why the hook wakes the loop.
      g_main_context_iteration(nullptr, TRUE);
    }
    hook.stop();
    MutexLock l(mu_);
    return wait->done ? wait->answer : std::nullopt;
  }

  struct Call {
    Ui* ui;
    uint64_t generation;
    UniqueFunction<void(void*, std::shared_ptr<Wait>)> fn;
    std::shared_ptr<Wait> wait;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        void* window = nullptr;
        {
          MutexLock l(c->ui->mu_);
          // The window may have closed or been replaced while the call was queued; only the one
          // the request was made for gets the dialog.
          if (c->ui->generation_ == c->generation) window = c->ui->window_;
        }
        if (window) {
          c->fn(window, c->wait);
        } else {
          c->wait->finish(std::nullopt);
        }
        return G_SOURCE_REMOVE;
      },
      new Call{this, generation, std::move(fn), wait},
      [](gpointer p) { delete static_cast<Call*>(p); });

  // The hook takes mu_ before it notifies, so a cancellation cannot slip in between the waiter's
  // test of ctx.done() and its going to sleep.
  auto hook = ctx.after_func([this] {
    MutexLock l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock.native(),
           [&]() REQUIRES(mu_) { return wait->done || generation_ != generation || ctx.done(); });
  std::optional<std::string> out = wait->done ? wait->answer : std::nullopt;
  lock.unlock();
  hook.stop();
  return out;
}

Result<std::string> Ui::choose(const Context& ctx, const DialogRequest& request) {
  CADREM_TRY(ctx.check());
  if (test_dialogs_) return scripted_answer(request.kind).value_or(std::string());
  // The request is captured by value: when ctx ends first, choose returns while the function may
  // still be queued.
  auto answer = on_window(ctx, [request](void* window, std::shared_ptr<Wait> wait) {
    GtkFileChooserAction action = request.kind == FileDialog::kSave ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.kind == FileDialog::kFolder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                    GTK_WINDOW(window), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    if (request.kind == FileDialog::kSave) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.file_name.empty()) {
        gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
      }
    }
    if (!request.folder.empty())
      gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.label.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The wait lives as long as the dialog; a dialog the window's closing ends never answers.
    Ui* ui = wait->ui;
    g_object_set_data_full(G_OBJECT(d), "cadrem-wait", new std::shared_ptr<Wait>(std::move(wait)),
                           [](gpointer p) { delete static_cast<std::shared_ptr<Wait>*>(p); });
    // Kept so that detach can destroy a dialog still open; the response handler takes it out
    // again, so its reference is dropped only once.
    ui->natives_.insert(d);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer) {
                       auto* w = static_cast<std::shared_ptr<Wait>*>(
                           g_object_get_data(G_OBJECT(self), "cadrem-wait"));
                       std::string path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
                           path = f;
                           g_free(f);
                         }
                       }
                       (*w)->ui->natives_.erase(self);
                       (*w)->finish(std::move(path));
                       g_object_unref(self);
                     }),
                     nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  return answer.value_or(std::string());
}

bool Ui::message(std::string_view text, bool question) {
  bool attached;
  {
    MutexLock lock(mu_);
    attached = window_ != nullptr;
  }
  if (attached) {
    auto answer = on_window(Context::background(), [text = std::string(text), question](
                                                       void* window, std::shared_ptr<Wait> wait) {
      GtkWidget* d = message_dialog(GTK_WINDOW(window), text, question);
      g_object_set_data_full(G_OBJECT(d), "cadrem-wait", new std::shared_ptr<Wait>(std::move(wait)),
                             [](gpointer p) { delete static_cast<std::shared_ptr<Wait>*>(p); });
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer) {
                         auto* w = static_cast<std::shared_ptr<Wait>*>(
                             g_object_get_data(G_OBJECT(self), "cadrem-wait"));
                         (*w)->finish(response == GTK_RESPONSE_YES ? "yes" : "no");
                         gtk_widget_destroy(GTK_WIDGET(self));
                       }),
                       nullptr);
      gtk_widget_show_all(d);
    });
    // No answer means the window went away meanwhile, and the message falls through to the ways
    // below. A box with only OK answers "no" and so gives false.
    if (answer) return *answer == "yes";
  }
  // Before or after the window, a box of its own when this thread may run GTK.
  bool here;
  {
    MutexLock lock(mu_);
    here = display_thread_ && *display_thread_ == std::this_thread::get_id();
  }
  // gtk_dialog_run starts a loop of its own, so it is used only when no gtk_main is already
  // running.
  if (here && gtk_main_level() == 0) {
    GtkWidget* d = message_dialog(nullptr, text, question);
    gint response = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return response == GTK_RESPONSE_YES;
  }
  to_standard_error(text, question);
  return false;
}

}  // namespace cadrem::shell
