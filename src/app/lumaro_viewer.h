#pragma once

#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform.h"
#include "app/text_variable.h"
#include "pipeline/image_payload.h"
#include "pipeline/render_cache.h"
#include "pipeline/worker_pool.h"

class QComboBox;
class QEvent;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QWidget;

namespace lumaro {

class FileListView;
class WindowWait;

// The whole program: every list, index, flag, timer handle, the render cache, the worker
// pool and the widgets that operations touch. Operations run on the UI thread, except
// _load_and_resample, which the workers run too.
class LumaroViewer {
  public:
    explicit LumaroViewer(QMainWindow* root, Platform platform = {});
    ~LumaroViewer();

    LumaroViewer(const LumaroViewer&) = delete;
    LumaroViewer& operator=(const LumaroViewer&) = delete;

    // pipeline
    LoadResult _load_and_resample(const std::filesystem::path& filepath, int container_w,
                                  int container_h);
    void _trigger_predictive_preload(int container_w, int container_h);
    // view
    void display_image(const std::filesystem::path& filepath);
    // navigation
    void on_window_resize(const QEvent* event);
    // catalogue
    void open_folder();
    void apply_filter();
    void on_filter_change(int picked);
    // pipeline
    static std::string _format_file_size(std::uint64_t size_in_bytes);
    // view and navigation
    void update_view();
    void show_prev();
    void show_next();
    // slideshow
    void toggle_slideshow();
    void start_slideshow();
    void stop_slideshow();
    void advance_slideshow();
    // navigation
    void on_select_file(const QEvent* event);
    // about
    void show_about();

    static constexpr std::size_t max_cache_size = 12;

    // State, in the order the constructor sets it.
    QMainWindow* const root;
    std::vector<std::filesystem::path> all_image_files;
    std::vector<std::filesystem::path> filtered_image_files;
    std::ptrdiff_t current_index = -1;
    std::filesystem::path selected_folder;
    RenderCache image_cache{max_cache_size};
    // Declared after the cache: it is destroyed first, so no worker outlives the cache.
    std::unique_ptr<TaskExecutor> executor;
    static constexpr std::size_t worker_threads = 2;  // the executor's, for the whole run
    bool slideshow_running = false;
    std::optional<TimerId> slideshow_timer_id;
    std::optional<TimerId> resize_timer_id;
    const std::vector<std::string> supported_exts;
    const std::vector<std::string> format_masks;

    // Widgets; the widget tree of `root` owns them.
    QPushButton* prev_btn = nullptr;
    QPushButton* next_btn = nullptr;
    TextVariable filter_var;
    QComboBox* format_dropdown = nullptr;
    QPushButton* slideshow_btn = nullptr;
    const QStringList delay_options;
    TextVariable delay_var;
    QComboBox* delay_dropdown = nullptr;
    TextVariable path_var;
    QLineEdit* path_entry = nullptr;
    QLabel* status_bar = nullptr;
    FileListView* file_listbox = nullptr;
    QLabel* image_label = nullptr;

  private:
    void build_widgets();
    // Enables or disables a toolbar button; one that is disabled with the keyboard on it hands
    // the keyboard to the list.
    void set_enabled(QPushButton* button, bool enabled);
    // What the image area and the status line say while `filepath` is loaded.
    void show_loading(const std::filesystem::path& filepath);

    std::unique_ptr<FolderChooser> chooser_;
    std::unique_ptr<TimerService> timers_;
    std::unique_ptr<WindowWait> window_wait_;
};

}  // namespace lumaro
