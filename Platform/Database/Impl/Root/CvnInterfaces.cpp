// Out-of-line constructors and destructors of the exported interface classes, so that their
// virtual tables are emitted (and exported) by the library.
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

// Gives the interface classes their constructors and destructors, defaulted here and not in the
// header, so the bodies are compiled in this one source file and add no work of their own.
DatabaseUnknown::DatabaseUnknown() = default;
DatabaseUnknown::~DatabaseUnknown() = default;
Database::Database() = default;
// ~DatabaseImpl calls this after its own body and members are done, so it must be defined although
// it does nothing itself.
Database::~Database() = default;
Cfg::Cfg() = default;
Cfg::~Cfg() = default;
Mount::Mount() = default;
Mount::~Mount() = default;
Upgrader::Upgrader() = default;
Upgrader::~Upgrader() = default;
Recovery::Recovery() = default;
Recovery::~Recovery() = default;
Timeline::Timeline() = default;
Timeline::~Timeline() = default;
Archive::Archive() = default;
Archive::~Archive() = default;
Query::Query() = default;
Query::~Query() = default;
WriteQuery::WriteQuery() = default;
WriteQuery::~WriteQuery() = default;
ReadQuery::ReadQuery() = default;
ReadQuery::~ReadQuery() = default;
StatisticsQuery::StatisticsQuery() = default;
StatisticsQuery::~StatisticsQuery() = default;
QueryResult::QueryResult() = default;
QueryResult::~QueryResult() = default;
ReadQueryResult::ReadQueryResult() = default;
ReadQueryResult::~ReadQueryResult() = default;
StatisticsQueryResult::StatisticsQueryResult() = default;
StatisticsQueryResult::~StatisticsQueryResult() = default;
WriteQueryResult::WriteQueryResult() = default;
// An interface whose header declares this pair without bodies needs both here, or classes derived
// from it fail to link.
WriteQueryResult::~WriteQueryResult() = default;

}  // namespace Drovik::Corvane
