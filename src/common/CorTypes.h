// The records that the watchers and the printer details pass on: one spooled job's status and one
// printer's details, every field optional. No locks: a record is filled on one thread and then
// handed over whole.
#pragma once

#include "common/JsonText.h"
#include "common/Nullable.h"

namespace lark {

// One spooled job as the print-jobs watcher saw it in one pass over the spooler's changes.
struct TPrintJobStatus
{
    // Written first, under "id". The fields are nullable so that a reader can tell "no value" from
    // a real 0: an unset Id becomes null in the JSON, not 0.
    TNullableLongWord Id;
    // Second here but ninth in the JSON, between "total-pages" and "priority"'s follower
    // "total-bytes". Moving members in this struct therefore leaves the output as it is; only
    // ToJSON decides the order.
    TNullableLongWord Priority;
    // The JOB_STATUS_* bits.
    TNullableLongWord State;
    // The text that goes with State, under "state-description". ToJSON does not derive it from the
    // bits, so whoever fills the record has to set both, and one can be present while the other is
    // null.
    TNullableString StateDescription;
    // The three dates are separate values and nothing in the record checks them against each
    // other. In the JSON they come in a different order than here: "date-completed",
    // "date-creation", "date-processing".
    TNullableDateTime DateCreation;
    // Empty until a value is set, and then written as null under "date-processing"; a reader must
    // not take the creation date in its place without saying so.
    TNullableDateTime DateProcessing;
    // Comes before the other two dates in the JSON, right after "completed-pages". A null only
    // says that no completion date was recorded in this record; State is the field that carries
    // the job's status.
    TNullableDateTime DateCompleted;
    // Independent of CompletedPages: either can be null while the other is set. Code that works
    // out progress has to allow for a null or 0 total before it divides; with 12 total and 3
    // completed pages it gets 25 percent.
    TNullableLongWord TotalPages;
    // Written fourth, under "completed-pages", well ahead of "total-pages". The record does not
    // compare the two, so a count above the total goes out unchanged.
    TNullableLongWord CompletedPages;
    // The size in bytes, under "total-bytes". It is kept apart from the page counts, so a job may
    // report bytes without pages or the reverse.
    TNullableLongWord TotalBytes;
    // The counterpart of TotalBytes, under "printed-bytes". As with the pages, no remainder or
    // percentage is stored; a reader derives it and must handle null in both fields.
    TNullableLongWord PrintedBytes;
    // The PRINTER_CHANGE_* flags of the change.
    TNullableLongWord ChangeReason;
    // The text beside ChangeReason and the last key of the object. It is set separately from the
    // flags and is not rebuilt from them in ToJSON, so changing ChangeReason alone leaves an
    // outdated text.
    TNullableString ChangeReasonDescription;

    // Every member always present, empty ones as null, in the order pages expect.
    Json ToJSON() const;
};

// The printer properties after Win32_Printer (IsDefault stands for its Default), then Icon.
// X(name, kind) for every field in declaration order; kind is one of String, Boolean, DateTime,
// LongWord, Word, StringArray, UInt16Array.
#define LARK_EXTENDED_INFO_PRINTER_FIELDS(X)                                                                 \
    X(Attributes, LongWord)                                                                                  \
    X(Availability, Word)                                                                                    \
    X(AvailableJobSheets, StringArray)                                                                       \
    X(AveragePagesPerMinute, LongWord)                                                                       \
    X(Capabilities, UInt16Array)                                                                             \
    X(CapabilityDescriptions, StringArray)                                                                   \
    X(Caption, String)                                                                                       \
    X(CharSetsSupported, StringArray)                                                                        \
    X(Comment, String)                                                                                       \
    X(ConfigManagerErrorCode, LongWord)                                                                      \
    X(ConfigManagerUserConfig, Boolean)                                                                      \
    X(CreationClassName, String)                                                                             \
    X(CurrentCapabilities, UInt16Array)                                                                      \
    X(CurrentCharSet, String)                                                                                \
    X(CurrentLanguage, Word)                                                                                 \
    X(CurrentMimeType, String)                                                                               \
    X(CurrentNaturalLanguage, String)                                                                        \
    X(CurrentPaperType, String)                                                                              \
    X(IsDefault, Boolean)                                                                                    \
    X(DefaultCapabilities, UInt16Array)                                                                      \
    X(DefaultCopies, LongWord)                                                                               \
    X(DefaultLanguage, Word)                                                                                 \
    X(DefaultMimeType, String)                                                                               \
    X(DefaultNumberUp, LongWord)                                                                             \
    X(DefaultPaperType, String)                                                                              \
    X(DefaultPriority, LongWord)                                                                             \
    X(Description, String)                                                                                   \
    X(DetectedErrorState, Word)                                                                              \
    X(DeviceID, String)                                                                                      \
    X(Direct, Boolean)                                                                                       \
    X(DoCompleteFirst, Boolean)                                                                              \
    X(DriverName, String)                                                                                    \
    X(EnableBIDI, Boolean)                                                                                   \
    X(EnableDevQueryPrint, Boolean)                                                                          \
    X(ErrorCleared, Boolean)                                                                                 \
    X(ErrorDescription, String)                                                                              \
    X(ErrorInformation, StringArray)                                                                         \
    X(ExtendedDetectedErrorState, Word)                                                                      \
    X(ExtendedPrinterStatus, Word)                                                                           \
    X(Hidden, Boolean)                                                                                       \
    X(HorizontalResolution, LongWord)                                                                        \
    X(InstallDate, DateTime)                                                                                 \
    X(JobCountSinceLastReset, LongWord)                                                                      \
    X(KeepPrintedJobs, Boolean)                                                                              \
    X(LanguagesSupported, UInt16Array)                                                                       \
    X(LanguagesSupportedNames, StringArray)                                                                  \
    X(LastErrorCode, LongWord)                                                                               \
    X(Local, Boolean)                                                                                        \
    X(Location, String)                                                                                      \
    X(MarkingTechnology, Word)                                                                               \
    X(MaxCopies, LongWord)                                                                                   \
    X(MaxNumberUp, LongWord)                                                                                 \
    X(MaxSizeSupported, LongWord)                                                                            \
    X(MimeTypesSupported, StringArray)                                                                       \
    X(Name, String)                                                                                          \
    X(NaturalLanguagesSupported, StringArray)                                                                \
    X(Network, Boolean)                                                                                      \
    X(PaperSizesSupported, UInt16Array)                                                                      \
    X(PaperTypesAvailable, StringArray)                                                                      \
    X(Parameters, String)                                                                                    \
    X(PNPDeviceID, String)                                                                                   \
    X(PortName, String)                                                                                      \
    X(PowerManagementCapabilities, UInt16Array)                                                              \
    X(PowerManagementSupported, Boolean)                                                                     \
    X(PrinterPaperNames, StringArray)                                                                        \
    X(PrinterState, LongWord)                                                                                \
    X(PrinterStatus, Word)                                                                                   \
    X(PrintJobDataType, String)                                                                              \
    X(PrintProcessor, String)                                                                                \
    X(Priority, LongWord)                                                                                    \
    X(Queued, Boolean)                                                                                       \
    X(RawOnly, Boolean)                                                                                      \
    X(SeparatorFile, String)                                                                                 \
    X(ServerName, String)                                                                                    \
    X(Shared, Boolean)                                                                                       \
    X(ShareName, String)                                                                                     \
    X(SpoolEnabled, Boolean)                                                                                 \
    X(StartTime, DateTime)                                                                                   \
    X(Status, String)                                                                                        \
    X(StatusInfo, Word)                                                                                      \
    X(SystemCreationClassName, String)                                                                       \
    X(SystemName, String)                                                                                    \
    X(TimeOfLastReset, DateTime)                                                                             \
    X(UntilTime, DateTime)                                                                                   \
    X(VerticalResolution, LongWord)                                                                          \
    X(WorkOffline, Boolean)                                                                                  \
    X(Icon, String)

// One printer's details; each field is named like its JSON key.
struct TExtendedInfoPrinter
{
// Pastes the kind onto TNullable: X(Attributes, LongWord) declares "TNullableLongWord Attributes;"
// and X(Icon, String) declares "TNullableString Icon;". A new kind therefore needs a TNullable
// type for this line and an AddNullable...ToJSON function for the expansion in ToJSON.
#define LARK_FIELD(name, kind) TNullable##kind name;
    // One list makes both the members and their JSON keys, so the two cannot drift apart. Adding
    // an entry adds a member and a key at the same position, and renaming an entry renames the key
    // that pages read. LARK_FIELD is undefined right afterwards because ToJSON defines it again
    // with another body for the same list.
    LARK_EXTENDED_INFO_PRINTER_FIELDS(LARK_FIELD)
#undef LARK_FIELD

    // Every member in declaration order, except that Icon follows InstallDate; empty values as
    // null, arrays as the elements that have a value.
    Json ToJSON() const;
};

} // namespace lark
