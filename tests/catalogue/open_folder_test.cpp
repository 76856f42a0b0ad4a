/*
 * Drives the viewer through opening a folder and filtering it, and checks that the list, the
 * picture area, the status line, the path field and the buttons agree afterwards. The chooser's
 * prepared answer stands for the user's choice, and the pictures are fixtures copied into
 * temporary folders under chosen names. Later tests use awkward names, which must be shown on one
 * line and as plain text while the file itself still opens. The last group replaces the decoder's
 * command with one that cannot start and expects each picture to say why.
 */
#include <sys/stat.h>

#include <QRegularExpression>
#include <fstream>

#include "pipeline/decoder_service.h"
#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

// Sorted without regard to case, the folder lists as A.png, b.png, page.tiff, PHOTO.JPG,
// scan.jpeg, at indices 0 to 4. "notes.png.txt" must never appear, so the count is 5 although six
// files exist.
class OpenFolder : public ViewerTest {
  protected:
    OpenFolder() {
        folder.add("sample.png", "b.png");
        folder.add("sample.png", "A.png");
        folder.add("sample.jpg", "PHOTO.JPG");
        folder.add("sample.jpeg", "scan.jpeg");
        folder.add("sample.tiff", "page.tiff");
        folder.touch("notes.png.txt");
    }
    TempFolder folder;
};

TEST_F(OpenFolder, CancelChangesNothing) {
    // An answer without a value is a cancelled dialog. It is tried twice: before any folder is
    // open, and with a picture other than the first on show, so that a silent return to index 0
    // would be noticed.
    chooser->answer.reset();
    viewer->open_folder();
    EXPECT_EQ(chooser->asked, 1);
    EXPECT_TRUE(viewer->selected_folder.empty());
    EXPECT_EQ(image_text(), "No folder selected");
    EXPECT_EQ(status(), "No folder loaded");

    open(folder.path());
    viewer->current_index = 2;
    viewer->update_view();
    chooser->answer.reset();
    viewer->open_folder();
    EXPECT_EQ(viewer->selected_folder, folder.path());
    EXPECT_EQ(viewer->current_index, 2);
    EXPECT_EQ(listed().size(), 5u);
}

TEST_F(OpenFolder, ListsSortsAndShowsTheFirstPicture) {
    open(folder.path());
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"A.png", "b.png", "page.tiff", "PHOTO.JPG", "scan.jpeg"}));
    EXPECT_EQ(viewer->path_entry->text().toStdString(), folder.path().native());
    EXPECT_EQ(viewer->current_index, 0);
    EXPECT_EQ(viewer->file_listbox->selected_rows(), std::vector<int>{0});
    EXPECT_TRUE(shows_picture());
    EXPECT_TRUE(status().startsWith("File 1 of 5: A.png  |  "));
    EXPECT_TRUE(viewer->slideshow_btn->isEnabled());
    EXPECT_FALSE(viewer->prev_btn->isEnabled());
    EXPECT_TRUE(viewer->next_btn->isEnabled());
}

TEST_F(OpenFolder, FilterMasksArePlainSuffixes) {
    open(folder.path());
    const struct {
        const char* mask;
        std::vector<std::string> kept;
    } cases[] = {
        {"*.jpg", {"PHOTO.JPG"}},
        {"*.jpeg", {"scan.jpeg"}},
        {"*.tif", {}},
        {"*.tiff", {"page.tiff"}},
        {"*.* (All Supported)", {"A.png", "b.png", "page.tiff", "PHOTO.JPG", "scan.jpeg"}},
    };
    // Each mask follows the one before it without reopening the folder, so filtering has to start
    // from the full listing: after "*.jpg" has left only PHOTO.JPG, "*.jpeg" must still find
    // scan.jpeg. The empty result of "*.tif" sets the index to -1, and the next mask must bring it
    // back to 0.
    for (const auto& c : cases) {
        pick(viewer->format_dropdown, c.mask);
        EXPECT_EQ(listed(), c.kept) << c.mask;
        EXPECT_EQ(viewer->current_index, c.kept.empty() ? -1 : 0) << c.mask;
        EXPECT_EQ(viewer->slideshow_btn->isEnabled(), !c.kept.empty()) << c.mask;
    }
}

TEST_F(OpenFolder, NoMatchGivesTheEmptyResultTexts) {
    open(folder.path());
    pick(viewer->format_dropdown, "*.webp");
    EXPECT_EQ(image_text(), "No images found matching selected filter.");
    EXPECT_FALSE(shows_picture());
    EXPECT_EQ(status().toStdString(),
              "Folder: " + folder.path().native() + " | No matching files found.");
    EXPECT_FALSE(viewer->prev_btn->isEnabled());
    EXPECT_FALSE(viewer->next_btn->isEnabled());
    EXPECT_FALSE(viewer->slideshow_btn->isEnabled());
    EXPECT_EQ(viewer->current_index, -1);

    TempFolder empty;
    // Lifts the filter first, so that the text below comes from the folder being empty and not
    // from "*.webp".
    pick(viewer->format_dropdown, "*.* (All Supported)");
    open(empty.path());
    EXPECT_EQ(image_text(), "No images found matching selected filter.");
}

TEST_F(OpenFolder, PickingTheShownMaskAgainStartsOver) {
    open(folder.path());
    viewer->show_next();
    ASSERT_EQ(viewer->current_index, 1);
    ASSERT_GT(viewer->image_cache.size(), 0u);
    // Finishes the queued work before the pick, so that the single cache entry expected below
    // belongs to the fresh start.
    executor->run_all();
    pick(viewer->format_dropdown, "*.* (All Supported)");
    EXPECT_EQ(viewer->current_index, 0);
    EXPECT_EQ(viewer->image_cache.size(), 1u);  // emptied, then the first picture again
}

TEST_F(OpenFolder, AFolderThatCannotBeListedKeepsTheView) {
    open(folder.path());
    viewer->show_next();
    const QString shown_status = status();
    chooser->answer = folder.path() / "vanished";
    click(open_folder_button());  // through the event loop's boundary: the failure ends there
    // The new folder and its path are taken over and the cache is emptied before the listing
    // fails; the list, the index and the status are replaced only after a listing succeeds, so
    // they still describe the old folder.
    EXPECT_EQ(viewer->selected_folder, folder.path() / "vanished");
    EXPECT_EQ(viewer->path_entry->text().toStdString(), (folder.path() / "vanished").native());
    EXPECT_EQ(viewer->image_cache.size(), 0u);
    EXPECT_EQ(listed().size(), 5u);
    EXPECT_EQ(viewer->current_index, 1);
    EXPECT_EQ(status(), shown_status);
}

TEST_F(OpenFolder, ReopeningListsAfresh) {
    open(folder.path());
    viewer->show_next();
    folder.add("sample.png", "0.png");
    open(folder.path());
    // '0' sorts before every letter, so the new file takes the first row, and the view returns to
    // it although the second picture was on show.
    EXPECT_EQ(listed().front(), "0.png");
    EXPECT_EQ(viewer->current_index, 0);
}

TEST_F(OpenFolder, NamesThatAreNotUtf8AreListedAndShown) {
    TempFolder odd;
    odd.add("sample.png", "caf\xe9.png");
    open(odd.path());
    // The lone byte E9 is not valid UTF-8 and shows as U+FFFD. The picture can only load if the
    // file is opened by its original bytes and not by the text in the list.
    EXPECT_EQ(listed(), std::vector<std::string>{"caf\uFFFD.png"});
    EXPECT_TRUE(shows_picture());
    EXPECT_TRUE(status().startsWith("File 1 of 1: caf\uFFFD.png  |  Dimensions: 64 x 48 px"));
}

// A line break inside a name would give the status line (and a list row) a second line; the
// status line would grow and the picture area shrink. Such characters show as symbols.
TEST_F(OpenFolder, LineBreaksInNamesShowAsSymbolsOnOneLine) {
    // Both sizes are taken before a folder is open and serve as the measure for every name below.
    const int status_height = viewer->status_bar->height();
    const QSize area_before = area();
    const QRegularExpression breaks("[\\n\\r\\v\\f\\x{85}\\x{2028}\\x{2029}]");
    TempFolder base;
    int i = 0;
    for (const char* name :
         {"a\nb.png", "a\rb.png", "a\u2028b.png", "a\u2029b.png", "a\u0085b.png", "a\vb\fc.png"}) {
        SCOPED_TRACE(name);
        // A folder of its own for each name keeps the list to one row, so row 0 is the name under
        // test. The counter keeps the folders apart.
        const auto odd = base.path() / ("folder\n" + std::to_string(i++));  // its name too
        std::filesystem::create_directory(odd);
        std::filesystem::copy_file(fixture("sample.png"), odd / name);
        open(odd);
        QApplication::processEvents();
        ASSERT_TRUE(shows_picture());
        for (const QString& shown : {status(), QString::fromStdString(listed().at(0))}) {
            EXPECT_FALSE(shown.contains(breaks)) << shown.toStdString();
            // Something visible must stand between the two letters: a break that was dropped or
            // turned into a space would pass the check above but fail here.
            EXPECT_TRUE(shown.contains(QRegularExpression("a\\S+b"))) << shown.toStdString();
        }
        EXPECT_FALSE(viewer->path_entry->text().contains(breaks));
        EXPECT_EQ(viewer->status_bar->height(), status_height);
        EXPECT_EQ(area(), area_before);

        pick(viewer->format_dropdown, "*.jpg");  // the empty-result status names the folder
        QApplication::processEvents();
        EXPECT_FALSE(status().contains(breaks)) << status().toStdString();
        EXPECT_EQ(viewer->status_bar->height(), status_height);
        // Without this the "*.jpg" mask would hide the next round's .png file.
        pick(viewer->format_dropdown, "*.* (All Supported)");
    }
}

// A right-to-left override in "photo\u202Egnp.exe" would show it as "photoexe.png"; the
// characters that steer or hide the text around them show as U+FFFD, in the list, the status
// line and the folder's path alike. A tag character lies beyond the first plane.
TEST_F(OpenFolder, FormatCharactersInNamesShowAsReplacementCharacters) {
    TempFolder base;
    const auto odd = base.path() / "in\u202Ebox";
    std::filesystem::create_directory(odd);
    // Each of the three characters must give exactly one U+FFFD, including U+E0041, which takes
    // two units in UTF-16 and could otherwise turn into two.
    std::filesystem::copy_file(fixture("sample.png"), odd / "photo\u202Egnp.exe\u2067\U000E0041.png");
    open(odd);
    const std::string shown = "photo\uFFFDgnp.exe\uFFFD\uFFFD.png";
    EXPECT_EQ(listed(), std::vector<std::string>{shown});
    ASSERT_TRUE(shows_picture());
    EXPECT_TRUE(status().startsWith(QString::fromStdString("File 1 of 1: " + shown + "  |"))) << status().toStdString();
    EXPECT_TRUE(viewer->path_entry->text().endsWith("in\uFFFDbox")) << viewer->path_entry->text().toStdString();
}

TEST_F(OpenFolder, NamesAreShownAsTextNeverAsMarkup) {
    TempFolder odd;
    // Holds a tag that rich text would swallow, and a "%1" that a later QString::arg call would
    // replace if the name had already been put into the text.
    odd.add("sample.png", "<b>bold %1.png");
    open(odd.path());
    EXPECT_EQ(viewer->status_bar->textFormat(), Qt::PlainText);
    EXPECT_TRUE(status().startsWith("File 1 of 1: <b>bold %1.png  |"));
}

// Decoders started from COMMAND while it lives; the real one again afterwards. A base class of
// the viewer's test, so that the viewer asks it for the decoder's extensions.
class DecoderCommand {
  public:
    explicit DecoderCommand(std::vector<std::string> command) {
        DecoderService::current().set_command(std::move(command));
    }
    ~DecoderCommand() { DecoderService::current().set_command({LUMARO_DECODER_PATH}); }
};

// Where no decoder can be started, the folder's pictures are still listed, and each says why it
// cannot be shown: the decoder's path and the system's reason.
class WithoutADecoder : public testing::WithParamInterface<int>,
                        private DecoderCommand,
                        public ViewerTest {
  protected:
    // Bases are built in the order they are declared, so the command is set before the viewer
    // exists, and is restored only after the viewer is gone. decoder_path is static and can
    // therefore be called this early, before the members exist.
    WithoutADecoder() : DecoderCommand({decoder_path(GetParam())}) {
        folder.add("sample.jpg", "one.jpg");
        folder.add("sample.jpg", "two.jpg");
    }
    // 0: missing; 1: not executable.
    static std::string decoder_path(int how) {
        // Static, because the constructor and the test body each ask for the path and have to get
        // the same one for the message to match.
        static const TempFolder programs;
        const auto path = programs.path() / (how == 0 ? "missing-decoder" : "plain-file-decoder");
        if (how == 1) {
            std::ofstream(path) << "#!/bin/sh\n";
            // No execute bit for anyone, so starting it fails with "Permission denied"; the
            // missing file gives "No such file or directory".
            chmod(path.c_str(), 0644);
        }
        return path;
    }
    TempFolder folder;
};

TEST_P(WithoutADecoder, EveryPictureSaysWhy) {
    open(folder.path());
    EXPECT_EQ(listed(), (std::vector<std::string>{"one.jpg", "two.jpg"}));
    const std::string reason = GetParam() == 0 ? "No such file or directory" : "Permission denied";
    const QString expected =
        QString::fromStdString("Error loading image:\nThe decoder " + decoder_path(GetParam()) +
                               " could not be started: " + reason);
    EXPECT_EQ(image_text(), expected);
    // A failed picture does not block the step to the next one: the error text stays the same, as
    // it names the decoder, while the status moves on to two.jpg.
    viewer->show_next();
    EXPECT_EQ(image_text(), expected);
    EXPECT_EQ(status(), "Error reading file: two.jpg");
}

INSTANTIATE_TEST_SUITE_P(MissingOrNotExecutable, WithoutADecoder, testing::Values(0, 1));

}  // namespace
}  // namespace lumaro::test
