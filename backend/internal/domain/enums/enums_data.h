// The text enumerations of the backend's domain, in the order in which
// their handlers are built: TESSARY_ENUM(Type, "declared methods", values...),
// with TESSARY_ENUM_STEP(Name) where another start-up table is built between
// two handlers. Included several times with different definitions of the two
// macros, so it has no include guard.
TESSARY_ENUM(ApplicationPreviewStatus, "String", "stopped", "starting", "running", "error")
TESSARY_ENUM(ApplicationBuildStatus, "String", "building", "succeeded", "failed")
TESSARY_ENUM(ApplicationDeploymentStatus, "String", "deploying", "ready", "failed")
TESSARY_ENUM(ApplicationPublicationState, "String, Valid", "online", "paused")
TESSARY_ENUM(ApplicationPublicationStatus, "String",
    "publishing", "online", "updating", "pausing", "paused", "resuming", "error")
TESSARY_ENUM(ApplicationPublishAction, "Valid",
    "publish", "pause", "resume", "billing_pause", "suspend", "unsuspend", "delete")
TESSARY_ENUM(ApplicationSuspensionKind, "Valid", "manual", "ban")
TESSARY_ENUM(ApplicationBadgePosition, "Valid", "right", "left")
TESSARY_ENUM(ApplicationFrontendMode, "", "static", "ssr")
TESSARY_ENUM(ApplicationServerRuntime, "SupportsSSR, Valid",
    "bun", "node24", "python313", "php85", "java21", "go127", "rust")
TESSARY_ENUM(AssetKind, "",
    "file", "file_version", "user_avatar", "application_version_screenshot", "screen_frame", "invoice_file")
TESSARY_ENUM(AssetVariant, "", "original", "thumbnail", "download", "rendition", "rendition_download")
TESSARY_ENUM(AssetSize, "", "small", "medium", "large")
TESSARY_ENUM(RunStatus, "Active, String, Terminal, Valid",
    "running", "waiting", "paused", "succeeded", "cancelled")
TESSARY_ENUM(RetryKind, "Valid", "direct", "custom")
TESSARY_ENUM(AgentKind, "Valid", "web", "literature", "materials", "build", "analysis")
TESSARY_ENUM(AgentTier, "Valid", "light", "medium", "heavy")
TESSARY_ENUM(AuditLogKind, "", "sign_in", "operation", "view", "impersonation")
TESSARY_ENUM(AuditLogResult, "", "succeeded", "failed", "denied")
TESSARY_ENUM(AuthChannel, "Valid", "email", "phone")
TESSARY_ENUM(AuthClientKind, "Valid", "web", "android_app", "ios_app", "desktop_app")
TESSARY_ENUM(AuthSessionEnd, "Valid",
    "logout", "revoked", "replaced", "password_changed", "two_factor_reset", "account_banned", "admin",
    "account_deleted")
TESSARY_ENUM(SignInMethod, "Valid",
    "password", "email_code", "sms_code", "wechat", "qq", "github", "linuxdo", "microsoft", "gitee", "google",
    "passkey", "totp", "recovery_code")
TESSARY_ENUM(BackgroundTaskKind, "String, Valid", "task", "service")
TESSARY_ENUM(BackgroundTaskStatus, "String, Valid",
    "running", "finished", "stopped", "timeout", "lost", "interrupted")
TESSARY_ENUM(InvoiceStatus, "Valid", "requested", "issued", "rejected", "cancelled", "reversed")
TESSARY_ENUM(InvoiceKind, "Valid", "normal", "special")
TESSARY_ENUM(InvoiceTitleKind, "Valid", "personal", "company")
TESSARY_ENUM(OrderRefundSource, "Valid", "self_service", "admin", "offline")
TESSARY_ENUM(OrderRefundStatus, "Valid", "processing", "succeeded", "failed")
TESSARY_ENUM(RefundBlockReason, "",
    "window_passed", "points_used", "not_first_plan", "plan_changed", "plan_usage", "invoice_issued",
    "refunded", "refund_processing", "team_order")
TESSARY_ENUM(BindingEvalStatus, "", "queued", "running", "succeeded", "failed", "canceled")
TESSARY_ENUM(BindingEvalItemKey, "",
    "connect", "backends", "injection", "restriction", "long_output", "usage", "replay", "thinking", "cache",
    "tools", "fingerprint", "image_generate", "image_upstream", "image_edit", "image_mask", "image_tuning")
TESSARY_ENUM(BindingEvalVerdict, "", "ok", "warn", "bad", "info", "na")
TESSARY_ENUM(BindingProbeState, "", "idle", "queued", "running", "succeeded", "failed", "aborted")
TESSARY_ENUM(BindingProbeSubmissionStatus, "", "submitted", "existing")
TESSARY_ENUM(DefaultBrowser, "Valid", "ask", "cloud", "device")
TESSARY_ENUM(ChangelogMediaKind, "Valid", "image", "video")
TESSARY_ENUM(ConversationMode, "String, Valid", "work", "chat")
TESSARY_ENUM(ComputeLane, "String, Valid", "interactive", "background")
TESSARY_ENUM(ComputeSessionState, "String, Valid", "idle", "queued", "running")
TESSARY_ENUM(ComputeTaskStatus, "String, Valid", "succeeded", "failed", "timeout", "canceled", "unavailable")
TESSARY_ENUM(ComputerCommandPermission, "Valid", "ask", "allow")
TESSARY_ENUM(ContextCompactionKind, "Valid", "execution", "inherit", "user_message", "assistant_message")
TESSARY_ENUM(ContextCompactionOutcome, "Valid",
    "receipts", "in_place", "small_model", "omitted", "over_limit", "failed")
TESSARY_ENUM(DataExportStatus, "Valid", "preparing", "ready", "failed")
TESSARY_ENUM(InputPredictionType, "", "none", "prediction", "correction")
TESSARY_ENUM(DraftReferenceKind, "", "file", "link", "connector", "quote", "skill", "conversation")
TESSARY_ENUM(FeedbackState, "Valid", "waiting_staff", "waiting_user", "closed")
TESSARY_ENUM(FeedbackAuthor, "Valid", "user", "staff")
TESSARY_ENUM(FileType, "IsMedia, IsSourceText, LegacyOffice, Office, String, Valid",
    "unknown", "image", "svg", "audio", "video", "txt", "csv", "docx", "pptx", "xlsx", "doc", "xls", "ppt",
    "pdf", "ipynb", "epub", "archive", "binary")
TESSARY_ENUM(FileUsage, "ContentWritable, HasPoster, InFilesSync, SourceIsText, String, Valid",
    "project_file", "chat_attachment", "draft_attachment", "avatar", "application_icon", "mcp_icon",
    "message_audio", "skill_resource", "transient_media", "feedback_attachment", "tool_output",
    "voice_sample", "computer_snapshot")
TESSARY_ENUM(FileTextKind, "Valid", "none", "source", "artifact")
TESSARY_ENUM(FileActor, "Valid", "user", "assistant", "system", "unknown")
TESSARY_ENUM(FileChangeKind, "Valid", "create", "upload", "edit", "import", "copy")
TESSARY_ENUM(FileSourceState, "Valid", "pending", "ready", "failed")
TESSARY_ENUM(PosterState, "Valid", "pending", "ready", "failed")
TESSARY_ENUM(RenditionState, "Valid", "pending", "ready", "failed")
TESSARY_ENUM(FileStatus, "String, Valid", "pending", "processing", "succeeded", "failed", "skipped")
TESSARY_ENUM(GitOperation, "Valid", "merge", "rebase", "cherry_pick", "revert")
TESSARY_ENUM(GitCheckpointIssue, "Valid", "too_large", "failed", "external")
TESSARY_ENUM(GitFailure, "Valid",
    "failed", "locked", "local_changes", "conflict", "rejected", "auth", "nothing_to_commit", "stale",
    "timed_out", "no_branch", "no_remote", "remote_exists", "no_commits")
TESSARY_ENUM(GitJobKind, "Valid", "sync", "publish")
TESSARY_ENUM(GitJobState, "Valid", "running", "succeeded", "failed")
TESSARY_ENUM(GitHubConnectionStatus, "String", "connected", "unavailable")
TESSARY_ENUM(GitHubInstallationStatus, "String", "available", "unavailable")
TESSARY_ENUM(GuideOutcome, "Valid", "completed", "dismissed")
TESSARY_ENUM(IdentityProvider, "CrossBorder, Valid",
    "github", "wechat", "qq", "linuxdo", "microsoft", "gitee", "google")
TESSARY_ENUM(OAuthApp, "", "web", "mp", "mobile")
TESSARY_ENUM(OAuthIntent, "Valid", "login", "link", "reauth")
TESSARY_ENUM_STEP(SizeLabels)
TESSARY_ENUM(LibraryItemSource, "Valid", "delivery", "generation", "upload")
TESSARY_ENUM(LibraryCategory, "Valid", "document", "media", "upload", "other")
TESSARY_ENUM(VoiceCreator, "Valid", "user", "agent")
TESSARY_ENUM(VoiceStatus, "Valid", "reviewing", "ready", "rejected")
TESSARY_ENUM(ReadAloudSpeed, "Valid", "slow", "normal", "fast")
TESSARY_ENUM(Locale, "Valid", "zh-CN", "zh-TW", "zh-HK", "en-US")
TESSARY_ENUM(MCPServerSource, "String", "system", "custom")
TESSARY_ENUM(MCPAuthMode, "String", "none", "key", "integration", "oauth")
TESSARY_ENUM(MCPCategory, "Valid", "productivity", "developer", "business", "research", "lifestyle")
TESSARY_ENUM(MCPAuthRedirectTarget, "String, Valid", "web", "mobile")
TESSARY_ENUM(MCPStatus, "Mountable, String", "pending", "syncing", "ready", "error", "disabled")
TESSARY_ENUM(MemoryKind, "Valid", "fact", "preference", "plan", "event")
TESSARY_ENUM(MemoryState, "Valid", "current", "archived", "retracted")
TESSARY_ENUM(MemoryReplacementReason, "Valid", "refine", "change", "merge", "correction", "capacity", "stale")
TESSARY_ENUM(MessageRole, "String", "user", "assistant", "system", "tool")
TESSARY_ENUM(MessageStepType, "String", "content", "tool", "input", "reference")
TESSARY_ENUM(ReferenceKind, "String, Valid", "file", "mcp", "skill", "conversation", "computer")
TESSARY_ENUM(ReferenceMetaKind, "String, Valid", "github_repository")
TESSARY_ENUM(FileAnchorKind, "Element, ImageMark, String, Valid",
    "heading", "text", "image", "graphic", "table", "math", "shape", "page", "region", "image_point",
    "image_region")
TESSARY_ENUM(MessageAudioMode, "", "cached", "stream")
TESSARY_ENUM(MessageRatingValue, "Valid", "good", "bad")
TESSARY_ENUM(ModelKind, "", "chat", "image")
TESSARY_ENUM(ModelBillingType, "", "token", "unit")
TESSARY_ENUM(ReasoningOutputMode, "", "raw", "translate", "structured")
TESSARY_ENUM(CoordinateSpace, "Valid", "pixel", "norm1000", "norm999")
TESSARY_ENUM(ModelModality, "Valid", "text", "image", "audio", "video")
TESSARY_ENUM(ModelProviderType, "",
    "openai_chat", "openai_responses", "gemini", "claude", "openai_image", "gemini_image")
TESSARY_ENUM(BindingScope, "", "any", "main", "agent")
TESSARY_ENUM(BindingHealthState, "", "normal", "suspect", "avoided", "trial")
TESSARY_ENUM(StreamLimitSource, "", "binding", "model", "default")
TESSARY_ENUM(RaceLevel, "", "p99", "p995", "max", "paused")
TESSARY_ENUM(RouteReason, "", "first", "failover", "race", "trial", "avoided")
TESSARY_ENUM(ChannelHealthEventKind, "",
    "avoided", "trial", "recovered", "race_paused", "race_resumed", "race_capped")
TESSARY_ENUM(UsageTaskSize, "", "quick", "deliverable", "large")
TESSARY_ENUM(InflightPhase, "", "start", "progress", "output")
TESSARY_ENUM(ModelKeyNotice, "", "quota", "not_activated")
TESSARY_ENUM(ModerationScene, "Valid",
    "chat_input", "chat_output", "provider_safety", "username", "avatar", "local_command", "server_command")
TESSARY_ENUM(ModerationDecision, "Valid", "pass", "block")
TESSARY_ENUM(OrderKind, "String, Valid", "points_purchase", "plan_purchase")
TESSARY_ENUM(OrderStatus, "Paid, String, Terminal",
    "pending_payment", "fulfilling", "fulfilled", "payment_failed", "expired")
TESSARY_ENUM(PayPeriod, "String, Valid", "monthly", "yearly")
TESSARY_ENUM(PayProvider, "String", "alipay", "wxpay", "system")
TESSARY_ENUM(PlanKind, "", "personal", "team")
TESSARY_ENUM(PlanPurchaseAction, "", "new", "renew", "upgrade", "add_seats")
TESSARY_ENUM(PointBucketType, "Valid", "daily", "monthly", "extra")
TESSARY_ENUM(PointTransactionType, "Valid", "grant", "spend", "refund", "expire", "adjust")
TESSARY_ENUM(PointReason, "Valid",
    "model_usage", "agent_task", "image_generation", "image_refund", "speech_generation", "music_generation",
    "message_audio", "dictation", "transcription", "pdf_ocr", "identity_verification", "application_requests",
    "application_traffic", "application_service", "daily_grant", "monthly_grant", "period_expire",
    "points_purchase", "purchase_bonus", "plan_conversion", "invite_reward", "feedback_reward",
    "rating_compensation", "manual_grant", "manual_deduct", "campaign_grant", "order_refund", "team_trial")
TESSARY_ENUM(ProjectEntryKind, "String, Valid", "folder", "file")
TESSARY_ENUM(RelayNodeState, "", "unknown", "healthy", "down", "key_error")
TESSARY_ENUM(ReportKind, "Valid", "report", "appeal")
TESSARY_ENUM(ReportTargetKind, "Valid", "application", "message", "account", "other")
TESSARY_ENUM(ReportCategory, "Valid",
    "illegal", "porn", "violence", "rumor", "fraud", "privacy", "infringement", "impersonation",
    "discrimination", "minor", "other")
TESSARY_ENUM(ReportStatus, "Valid", "pending", "resolved", "rejected")
TESSARY_ENUM(ReportAction, "Valid", "none", "suspend_site", "ban_user", "unsuspend_site", "unban_user")
TESSARY_ENUM(RunInputKind, "Valid", "supplement", "agent_notice", "task_notice")
TESSARY_ENUM(SandboxRuntimeRecordKind, "String, Valid", "acquire", "operation", "pause", "destroy")
TESSARY_ENUM(SandboxRuntimeRecordMode, "String, Valid",
    "create", "running", "resume", "command", "git", "file_read", "file_write", "save", "preview_start",
    "preview_stop", "pause", "kill", "screen")
TESSARY_ENUM(SandboxRuntimeRecordStatus, "String, Valid", "succeeded", "failed", "timeout", "not_found")
TESSARY_ENUM(SandboxTemplateBuildStatus, "String, Valid", "waiting", "building", "ready", "error")
TESSARY_ENUM(ScheduledTaskConversationTarget, "String, Valid", "current", "new")
TESSARY_ENUM(ScheduledTaskRunStatus, "String, Valid",
    "queued", "running", "succeeded", "failed", "cancelled", "paused", "skipped")
TESSARY_ENUM(ScreenClient, "", "web", "desktop", "android")
TESSARY_ENUM(ServiceState, "Severity, Valid", "ok", "partial", "down", "maintenance")
TESSARY_ENUM(StatusEventKind, "Valid", "incident", "maintenance")
TESSARY_ENUM(StatusEventSource, "Valid", "auto", "manual", "probe")
TESSARY_ENUM(SkillSource, "", "system", "official", "user")
TESSARY_ENUM(SlidesExportTrigger, "Valid", "create", "present", "download")
TESSARY_ENUM(SlidesExportOutcome, "Valid", "succeeded", "failed")
TESSARY_ENUM(StepStatus, "String, Terminal, Valid", "running", "succeeded", "failed", "cancelled", "paused")
TESSARY_ENUM(StopReason, "String, Valid",
    "user", "parent", "system", "answer", "choice", "provider", "credits", "member_cap", "model_key_invalid",
    "model_key_quota", "model_key_not_activated", "model_key_rate_limited", "safety")
TESSARY_ENUM(StorageItemKind, "Valid", "task", "project", "chat", "skill", "voice")
TESSARY_ENUM(SyncKey, "String, Valid",
    "model_families", "conversations", "files", "projects", "scheduled_tasks", "connectors", "applications",
    "profile", "plans", "home", "point_balance", "skills", "feedbacks", "library_items", "voices",
    "changelog", "inbox", "project_trees")
TESSARY_ENUM(TaskStatus, "Valid", "running", "waiting_input", "paused", "completed", "cancelled")
TESSARY_ENUM(TaskModelSlot, "Valid",
    "title", "input_prediction", "text_summary", "image_summary", "audio_analysis", "reasoning_title", "home",
    "memory_extract", "memory_reconcile", "memory_summary", "memory_compact", "memory_answer",
    "prompt_optimizer", "instant_task", "conversation_ask", "followup_actions", "routing_classify",
    "focus_extract", "moderation", "moderation_review")
TESSARY_ENUM(ToolCallRole, "String, Valid", "main", "agent", "script")
TESSARY_ENUM(ApiUsageType, "String",
    "binding_probe", "binding_eval", "chat", "instant", "conversation_ask", "prompt_optimize", "prediction",
    "title", "summary", "reasoning_title", "embedding", "rerank", "search", "web_fetch", "sandbox", "asr",
    "tts", "music", "voice_enrollment", "audio_analysis", "image", "parse", "memory", "home", "follows",
    "difficulty_classify", "execution_summary", "message_summary", "focus_extract", "moderation")
TESSARY_ENUM(UsageStatus, "String", "succeeded", "failed", "cancelled", "timeout")
TESSARY_ENUM(UserRole, "String", "admin", "user")
TESSARY_ENUM(WaitingFor, "String, Valid", "open_work", "computer")
TESSARY_ENUM(WebSearchProvider, "String, Valid", "tavily", "serper")
TESSARY_ENUM(WebSearchKeyStatus, "String, Valid", "unknown", "available", "exhausted", "invalid")
TESSARY_ENUM(WebRequestOutcome, "Valid", "succeeded", "failed", "degraded", "refused")
TESSARY_ENUM(WebhookDisabledReason, "Valid", "user", "gone", "failing")
TESSARY_ENUM(WorkspaceRole, "Manages", "owner", "admin", "member")
TESSARY_ENUM(TeamMemberCapMode, "", "default", "unlimited", "custom")
TESSARY_ENUM(TeamInvitationState, "",
    "available", "unavailable", "expired", "not_for_you", "member", "seats_full")
