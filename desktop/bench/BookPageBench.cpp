// The book page shown on a full Recent tab: each row names its caller from
// the book, so a big book must not make the page open later than an empty
// one does.
#include "BookPageBench.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "FormPageHost.h"
#include "app/core/PhoneCore.h"
#include "desktop/pages/BookPage.h"
#include "desktop/pages/FormTheme.h"

namespace velphone {

namespace {

struct QuietHost : PhonePlatform {
    void post(std::function<void()>) override {}
    void stateChanged() override {}
    std::string recordingsFolder() override { return {}; }
};

std::vector<Contact> bookOf(int count)
{
    std::vector<Contact> contacts;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(1000000 + i);
        contacts.push_back({"Person " + n, i % 2 ? "+49 30 " + n.substr(0, 3) + " " + n.substr(3)
                                                 : "sip:person" + n + "@example.org"});
    }
    return contacts;
}

std::vector<CallLogEntry> unknownCallers()
{
    std::vector<CallLogEntry> entries;
    for (int i = 0; i < 200; ++i) {
        CallLogEntry entry;
        entry.number = "+49171" + std::to_string(1000000 + i);
        entry.address = "sip:" + entry.number + "@example.com";
        entry.kind = i % 3;
        entry.startedAt = 1765700000000LL - i * 60000LL;
        entry.duration = i % 3 == 2 ? 0 : i * 13;
        entries.push_back(entry);
    }
    return entries;
}

// Milliseconds of one show of the page, median of `rounds`.
double showMedian(BookPage& page, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        page.show(false);
        const auto t0 = std::chrono::steady_clock::now();
        page.show(true);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

bool benchBookPage(int rounds)
{
    std::random_device random;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("velmora-book-bench-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    HWND host = test::makeFormPageHost(L"BookPageBenchHost");
    bool ok = host != nullptr;
    if (ok) {
        QuietHost platform;
        auto core = std::make_unique<PhoneCore>(platform, folder.string());
        core->callLog.entries = unknownCallers();
        FormTheme theme;
        theme.create(96);
        BookPage page(host, &theme, core.get(), [](const std::string&) {}, [] {});
        page.layout(RECT{0, 0, 404, 741});
        for (const int count : {0, 1000, 5000}) {
            core->contacts.contacts = bookOf(count);
            core->contacts.save();
            std::printf("%-28s Recent tab of 200 unknown callers, %4d contacts: %8.3f ms (median of %d)\n",
                        "book page shown", count, showMedian(page, rounds), rounds);
        }
        page.show(false);
        theme.destroy();
        DestroyWindow(host);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return ok;
}

} // namespace velphone
