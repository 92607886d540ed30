// Progress lines written while a copy runs.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <string>

#include <boost/thread/thread.hpp>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringFormat.h"
#include "zadozirad/src/PrettyFormat.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"

std::string SC_ZadozIrad::impl::formatProgressLine(ProgressState& st, time_t now) {
    const unsigned long long examined = stats_.bytes_examined_.load();
    std::string examinedText = prettySize(examined);
    std::string shownExamined = examinedText;
    if (examined > st.lastExamined && examinedText == st.lastExaminedText) shownExamined += "+";
    st.lastExaminedText = examinedText;
    st.lastExamined = examined;

    const unsigned long long total = stats_.total_bytes_.load();
    const unsigned long long verified = stats_.bytes_verified_.load();
    double percent = 0.0;
    if (total != 0) {
        if (props_.verifyEnabled())
            percent = (static_cast<double>(examined) + static_cast<double>(verified)) * 100.0 /
                      (2.0 * static_cast<double>(total));
        else
            percent = static_cast<double>(examined) * 100.0 / static_cast<double>(total);
    }
    st.shownPercent = std::min(100.0, std::max(percent, st.shownPercent));

    const double elapsed = now > st.start ? static_cast<double>(now - st.start) : 0.0;
    const unsigned long long copiedBytes = stats_.bytes_copied_.load();
    double examinedRate = 0.0, copiedRate = 0.0;
    unsigned long long filesRate = 0;
    if (elapsed > 0) {
        examinedRate = static_cast<double>(examined) / elapsed / 1048576.0;
        copiedRate = static_cast<double>(copiedBytes) / elapsed / 1048576.0;
        filesRate = static_cast<unsigned long long>(static_cast<double>(stats_.files_examined_.load()) / elapsed);
    }
    std::string verifiedText;
    if (verified != 0) verifiedText = "; " + prettySize(verified) + " verified";

    auto ms = [](const kdr_counter& c) { return c.load() / 1000; };
    auto mean = [](const kdr_counter& t, const kdr_counter& c) { return avg(t.load(), c.load()); };
    const statistics& s = stats_;

    return strings::format(
        "[%d] %.2f%% (%s / %s; %s copied%s; %.2f examined MiB/s; %Q files/s; %.2f copied MiB/s) "
        "(f: %Q/%Q/%Q/%Q; d: %Q/%Q/%Q/%Q/%u) (sr: %Q/%Q; tr: %Q/%Q; tw: %Q/%Q) "
        "(se: %Q/%Q; te: %Q/%Q; ss: %Q/%Q; ts: %Q/%Q; so: %Q/%Q; to: %Q/%Q; ac: %u/%u) "
        "(stats: %Q bytes; duration: %u secs)\n",
        st.line, st.shownPercent, shownExamined, prettySize(total), prettySize(copiedBytes), verifiedText,
        examinedRate, filesRate, copiedRate, s.files_examined_.load(), s.copied_.load(),
        s.files_updated_metadata_.load(), s.files_deleted_.load(), s.dirs_examined_.load(), s.dirs_created_.load(),
        s.dirs_updated_metadata_.load(), s.dirs_deleted_.load(), s.dirs_skipped_.load(), ms(s.read_source_total_),
        mean(s.read_source_total_, s.read_source_count_), ms(s.read_target_total_),
        mean(s.read_target_total_, s.read_target_count_), ms(s.write_target_total_),
        mean(s.write_target_total_, s.write_target_count_), ms(s.enum_source_total_),
        mean(s.enum_source_total_, s.enum_source_count_), ms(s.enum_target_total_),
        mean(s.enum_target_total_, s.enum_target_count_), ms(s.stat_source_total_),
        mean(s.stat_source_total_, s.stat_source_count_), ms(s.stat_target_total_),
        mean(s.stat_target_total_, s.stat_target_count_), ms(s.open_source_total_),
        mean(s.open_source_total_, s.open_source_count_), ms(s.open_target_total_),
        mean(s.open_target_total_, s.open_target_count_), ms(s.acl_copy_total_),
        mean(s.acl_copy_total_, s.acl_copy_count_), copiedBytes, static_cast<unsigned long long>(elapsed));
}

namespace {

// Seconds of a clock that a change of the system time does not move: the lines show elapsed time.
time_t elapsedClockSeconds() {
    return static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

void SC_ZadozIrad::impl::doReportProgress() {
    try {
        ProgressState st;
        st.start = elapsedClockSeconds();
        bool over = false;
        for (;;) {
            boost::this_thread::interruption_point();
            if (KeldoraSingleton<KeldoraLogger>::ref().isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_INFO)) {
                // The line feed belongs to the format: inside a value it would be escaped.
                std::string text = formatProgressLine(st, elapsedClockSeconds());
                if (!text.empty() && text.back() == '\n') text.pop_back();
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", text);
            } else {
                // Keep the examined-bytes bookkeeping in step with what a line would show.
                st.lastExamined = stats_.bytes_examined_.load();
                st.lastExaminedText = prettySize(st.lastExamined);
            }
            if (over) break;
            if (done_mutex_.try_lock_for(std::chrono::seconds(props_.reportProgress()))) {
                done_mutex_.unlock();
                over = true;
            }
            ++st.line;
        }
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Progress thread failed: %s\n", e.what());
    } catch (...) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Progress thread failed: <unknown exception>\n");
    }
}
