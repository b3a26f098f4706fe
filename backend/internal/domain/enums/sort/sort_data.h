// The sort-field enumerations, in the order in which their handlers are
// built: TESSARY_ENUM(Type, "declared methods", values...). Then
// TESSARY_SORT_COLUMN(Type, value, column) for the values whose String is the
// name of a stored column rather than the value itself. Included several
// times, so it has no include guard.
TESSARY_ENUM(UsageSortField, "String, Valid", "created_at", "total_cost", "latency_ms", "status")
TESSARY_ENUM(ApplicationAdminSortField, "String, Valid", "created_at", "updated_at", "published_at")
TESSARY_ENUM(ContextBudgetRecordSortField, "Valid", "created_at", "context_tokens")
TESSARY_ENUM(ContextOptimizationSortField, "Valid",
    "created_at", "budget_tokens", "original_tokens", "optimized_tokens")
TESSARY_ENUM(FileSortField, "String, Valid", "created_at", "size_bytes", "filename")
TESSARY_ENUM(ModerationSortField, "String, Valid", "created_at")
TESSARY_ENUM(OrderSortField, "String, Valid", "created_at", "paid_at", "total_amount_cents", "status")
TESSARY_ENUM(UserSortField, "IsAggregated, String, Valid",
    "created_at", "updated_at", "cost_30d", "api_count_1d", "chat_count_1d", "last_active_at")
TESSARY_ENUM(WebSearchKeySortField, "String, Valid",
    "created_at", "updated_at", "last_used_at", "last_usage_sync_at", "remaining", "usage", "limit", "status")
TESSARY_SORT_COLUMN(WebSearchKeySortField, "remaining", "credit_remaining")
TESSARY_SORT_COLUMN(WebSearchKeySortField, "usage", "credit_usage")
TESSARY_SORT_COLUMN(WebSearchKeySortField, "limit", "credit_limit")
