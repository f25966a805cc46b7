// Native file and message dialogs of the window, answered asynchronously on the main loop.
#include <filesystem>

#include "core/text.hpp"
#include "gtk_host/webkit_host.hpp"

namespace ostrel::gtk_host {

namespace {

// "*.[iI][mM][gG]": GTK 3 patterns are case-sensitive, the page's extensions are not.
std::string any_case_pattern(const std::string& ext) {
    // ASCII letters become a two-case class and other characters are copied as they are, so "mp4"
    // gives "*.[mM][pP]4". The plain range checks keep the result independent of the locale.
    std::string p = "*.";
    for (char c : ext) {
        const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            const char l = lower ? c : static_cast<char>(c - 'A' + 'a');
            const char u = upper ? c : static_cast<char>(c - 'a' + 'A');
            p += '[';
            p += l;
            p += u;
            p += ']';
        } else if (c == '*' && ext.size() == 1) {
            // The lone "*" stands for all files. It drops the "*." already built, because "*.*"
            // would hide names that contain no dot.
            return "*";
        } else {
            p += c;
        }
    }
    return p;
}

void add_filters(GtkFileChooser* chooser, const std::vector<shell::DialogFilter>& filters) {
    for (const auto& f : filters) {
        // A new filter starts with a floating reference, which the chooser takes over in
        // gtk_file_chooser_add_filter, so there is no unref here.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// State of one open dialog, carried through the signal's untyped data pointer. It is allocated
// before the dialog is shown and deleted by the response handler, which must therefore run once
// per dialog.
struct Pending {
    Responder responder;
    bool multiple = false;
};

// Turns the user's choice into the JSON answer: an array of paths for a multiple choice, otherwise
// one path as a string. The answer stays null when the dialog was cancelled or closed, or when GTK
// has no file name to give. The handler ends the life of both the pending state and the dialog.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    Json answer(nullptr);
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (pending->multiple) {
            answer = Json::array();
            // The caller owns both the list and its strings, hence the full free below. GTK gives
            // names in the file system's encoding, which need not be UTF-8, so each is converted
            // before it enters the JSON.
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* n = names; n != nullptr; n = n->next) {
                answer.push_back(lossy_utf8(static_cast<const char*>(n->data)));
            }
            g_slist_free_full(names, g_free);
        } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
            answer = lossy_utf8(name);
            g_free(name);
        }
    }
    pending->responder.respond(std::move(answer));
    delete pending;
    // Drops the reference that gtk_file_chooser_native_new gave to the caller; start() leaves it
    // to this handler.
    g_object_unref(dialog);
}

class GtkDialogs final : public shell::DialogProvider {
  public:
    explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

    void open(const shell::OpenDialogOptions& o, Responder responder) override {
        const auto action =
            o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* d = gtk_file_chooser_native_new(
            o.title ? o.title->c_str() : (o.directory ? "选择文件夹" : "打开"), parent_, action,
            nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_select_multiple(chooser, o.multiple);
        add_filters(chooser, o.filters);
        if (o.default_path) {
            std::error_code ec;
            // The error_code overload does not throw for a path that is missing or unreadable; it
            // returns false, and the path is then treated as a file to preselect.
            if (std::filesystem::is_directory(*o.default_path, ec)) {
                gtk_file_chooser_set_current_folder(chooser, o.default_path->c_str());
            } else {
                gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
            }
        }
        start(d, std::move(responder), o.multiple);
    }

    void save(const shell::SaveDialogOptions& o, Responder responder) override {
        GtkFileChooserNative* d =
            gtk_file_chooser_native_new(o.title ? o.title->c_str() : "保存", parent_,
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(d);
        // GTK 3 does not ask before overwriting unless this is switched on.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, o.filters);
        if (o.default_path) {
            const std::filesystem::path p(*o.default_path);
            std::error_code ec;
            // The folder and the name are set separately, since the file need not exist yet.
            // "/home/u/a.img" opens /home/u with "a.img" filled in; a bare "a.img" or a missing
            // folder sets the name alone.
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            }
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
        start(d, std::move(responder), false);
    }

    void message(const shell::MessageDialogOptions& o, Responder responder) override {
        const auto type = o.kind == "error"     ? GTK_MESSAGE_ERROR
                          : o.kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
        // The text goes through "%s" because the parameter is a printf format: a percent sign in
        // the message would otherwise be read as a directive.
        GtkWidget* d = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                              "%s", o.message.c_str());
        gtk_dialog_add_button(GTK_DIALOG(d), o.ok_label ? o.ok_label->c_str() : "确定",
                              GTK_RESPONSE_OK);
        if (o.title) gtk_window_set_title(GTK_WINDOW(d), o.title->c_str());
        auto* pending = new Pending{std::move(responder), false};
        // The response code is ignored, so closing the box answers true just like the button. GTK
        // itself keeps a reference to a top-level window, so this dialog is destroyed rather than
        // unreferenced like the file choosers.
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer data) {
                             auto* p = static_cast<Pending*>(data);
                             p->responder.respond(Json(true));
                             delete p;
                             gtk_widget_destroy(GTK_WIDGET(dlg));
                         }),
                         pending);
        gtk_widget_show(d);
    }

  private:
    // Returns at once; the answer comes later from on_file_response. From here on that handler
    // owns both `d` and the pending state.
    void start(GtkFileChooserNative* d, Responder responder, bool multiple) {
        auto* pending = new Pending{std::move(responder), multiple};
        g_signal_connect(d, "response", G_CALLBACK(&on_file_response), pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    }

    // Borrowed: no reference is taken, so the window must outlive the use of this provider.
    GtkWindow* parent_;
};

}  // namespace

std::unique_ptr<shell::DialogProvider> make_gtk_dialogs(GtkWindow* parent) {
    return std::make_unique<GtkDialogs>(parent);
}

}  // namespace ostrel::gtk_host
