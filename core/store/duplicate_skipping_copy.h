#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/store/pg_connection.h"

namespace veyra {

// The one engine that stores rows by COPY while skipping rows whose key is already stored: every batch
// insert of the store goes through it. Groups go straight in by COPY, each in a savepoint of its own so a
// duplicate costs that group alone; a group that meets a stored key moves through a staging table with
// INSERT ... ON CONFLICT DO NOTHING instead, and the following groups take that path until one comes through
// without a duplicate. The server stores one group while the caller encodes the next.
class DuplicateSkippingCopy {
public:
    // table is the program's own name.
    explicit DuplicateSkippingCopy(std::string table);

    // The columns of the table's unique key that holds unique_id, as a column list: the conflict target.
    // (unique_id) in the earlier layout, (unique_id, time_created) in the partitioned one; "unique_id" when
    // the table has no such key, so the server refuses the conflict clause as it would refuse the insert.
    static std::string unique_key_of(PgConnection& conn, std::string_view table);

    // Sends one group of COPY text rows in the order of `columns` (a column list); the text is taken over
    // and `encoded` is left for the next group. Collects the previous group's outcome first and throws its
    // error; the transaction can then only roll back.
    void send(PgConnection& conn, const std::string& columns, std::string& encoded, std::size_t rows);
    // True when finish would not wait: no group is on its way, or the server has judged it. Never throws.
    bool ready(PgConnection& conn) noexcept;
    // Collects the last group's outcome; throws its error.
    void finish(PgConnection& conn);
    // Collects the outcome of a group on its way and ignores it, so the connection can roll back.
    void drain(PgConnection& conn) noexcept;
    // Forgets everything sent, for a transaction that was rolled back.
    void reset();

private:
    void store_skipping_duplicates(PgConnection& conn, const std::string& columns, const std::string& text,
                                   std::size_t rows);

    std::string table_;
    std::string conflict_columns_;  // looked up when first needed
    std::string pending_text_;  // the group the server is storing, kept until its outcome is known
    std::string pending_columns_;
    std::size_t pending_rows_ = 0;
    bool pending_ = false;
    bool flushed_ = true;  // the pending group has left libpq's buffer
    bool in_savepoint_ = false;
    bool direct_ = true;  // false while groups meet stored keys
    bool stage_ready_ = false;
};

}  // namespace veyra
