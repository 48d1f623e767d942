#include "core/batch/batch.hpp"

#include "core/common/json_writer.hpp"
#include "core/common/line_reader.hpp"
#include "core/read/read_report.hpp"
#include "core/replay/replay_state.hpp"
#include "core/replay/replay_store.hpp"

Batch_tally::Batch_tally(const Batch_options& options, Replay_state* state, Replay_store* shared)
    : replay_check_(!options.no_replay_check),
      state_(state),
      shared_(shared),
      files_(options.files.empty() ? std::vector<std::string>{"-"} : options.files) {}

void Batch_tally::store_advances() {
    for (const auto& [key, advance] : advances_) {
        Stored_counter stored;
        for (std::size_t i = 0; i < stored.uid.size(); ++i) {
            stored.uid[i] = static_cast<std::uint8_t>(key >> (8 * i));
        }
        stored.counter = advance.counter;
        stored.file = file_label(files_[advance.file], advance.file);
        stored.line = advance.line;
        state_->store(stored);
    }
}

bool Batch_tally::write(Chunk& chunk, const Line_sink& out) {
    out_.clear();
    const Batch_counts before = counts_;
    std::size_t run = 0;  // the lines written as the workers wrote them, from here
    const auto& starts = chunk.lines.file_starts;
    auto next_start = starts.begin();
    for (std::size_t i = 0; i < chunk.results.size(); ++i) {
        const std::size_t line = chunk.first_line + i;
        for (; next_start != starts.end() && next_start->first == i; ++next_start) {
            file_ = next_start->second;
            file_first_line_ = line;
        }
        Line_result& result = chunk.results[i];
        if (result.blank) {
            continue;
        }
        std::optional<Previous> previous;
        try {
            previous = count(result, line);
        } catch (const Store_unavailable&) {
            // The lines before this one go out; the batch stops here.
            out_.append(chunk.output, run, result.start - run);
            static_cast<void>(out(out_));
            last_line_ = line - 1;
            throw;
        }
        if (previous) {
            out_.append(chunk.output, run, result.start - run);
            write_replay(chunk.output, result, line, *previous);
            run = result.end;
        }
    }
    // Most chunks hold no replay: their lines go out as the workers wrote them.
    std::string_view text = chunk.output;
    if (run != 0) {
        out_.append(chunk.output, run);
        text = out_;
    }
    if (!out(text)) {
        counts_ = before;
        return false;
    }
    last_line_ = chunk.first_line + chunk.results.size() - 1;
    return true;
}

std::optional<Batch_tally::Previous> Batch_tally::count(Line_result& result, std::size_t line) {
    std::optional<Previous> previous;
    if (replay_check_ && result.reason == Reason::none) {
        previous = replay_of(result, line);
        if (previous) {
            result.reason = Reason::replay;
        }
    }
    ++counts_.reads;
    if (result.reason == Reason::none) {
        ++counts_.valid;
    } else {
        ++counts_.by_reason[static_cast<std::size_t>(result.reason)];
    }
    return previous;
}

std::optional<Batch_tally::Previous> Batch_tally::replay_of(const Line_result& result,
                                                            std::size_t line) {
    if (!result.uid || !result.counter) {
        return std::nullopt;
    }
    std::uint64_t key = 0;
    if (state_ != nullptr) {
        for (std::size_t i = 0; i < result.uid->size(); ++i) {
            key |= std::uint64_t{(*result.uid)[i]} << (8 * i);
        }
        // Until a UID advances in this batch, its counter is the stored one.
        if (advances_.find(key) == advances_.end()) {
            const std::optional<Stored_counter> stored = state_->find(*result.uid);
            if (stored && *result.counter <= stored->counter) {
                return Previous{static_cast<std::size_t>(stored->line), stored->file, std::nullopt,
                                stored->from_serve()};
            }
        }
    }
    if (const auto previous_line = replays_.check(true, result.uid, result.counter, line)) {
        return Previous{*previous_line, std::nullopt, std::nullopt};
    }
    if (shared_ != nullptr) {
        const Replay_advance advance = shared_->advance(*result.uid, *result.counter);
        if (!advance.accepted) {
            return Previous{0, std::nullopt, advance.stored.value_or(0)};
        }
    }
    if (state_ != nullptr) {
        advances_[key] = Advance{*result.counter, file_, line - file_first_line_ + 1};
    }
    return std::nullopt;
}

void Batch_tally::write_replay(const std::string& output, const Line_result& result,
                               std::size_t line, const Previous& previous) {
    Json_writer json(out_);
    write_line_start(json, line, Reason::replay);
    const std::size_t members_end = result.end - 2;  // before the closing "}\n"
    json.members(std::string_view(output).substr(result.members, members_end - result.members));
    if (previous.shared_counter) {
        json.key("previous").begin_object();
        json.key("counter").number(*previous.shared_counter);
        json.end_object();
    } else if (previous.stored_by_serve) {
        json.key("previous").begin_object();
        json.key("source").string("serve");
        json.key("file").null();
        json.key("line").null();
        json.end_object();
    } else if (previous.stored_file) {
        json.key("previous").begin_object();
        json.key("file").string(*previous.stored_file);
        json.key("line").number(static_cast<std::int64_t>(previous.line));
        json.end_object();
    } else {
        json.key("previous_line").number(static_cast<std::int64_t>(previous.line));
    }
    json.end_object().end_line();
}
